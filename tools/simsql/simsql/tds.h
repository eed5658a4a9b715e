#pragma once
// TDS 7.x wire encoding used by the simulated instance: a growable message
// buffer with the token encoders, and the decoders of the client requests
// (LOGIN7, SQL batch, RPC). Pure functions over bytes; no I/O here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simsql/result.h"
#include "util/error.h"

namespace tolvane::simsql::tds {

enum PacketType : uint8_t {
  kSqlBatch = 0x01,
  kLegacyLogin = 0x02,
  kRpc = 0x03,
  kReply = 0x04,
  kAttention = 0x06,
  kTransaction = 0x0E,
  kLogin7 = 0x10,
  kPrelogin = 0x12,
};

enum DoneStatus : uint16_t {
  kDoneFinal = 0x00,
  kDoneMore = 0x01,
  kDoneError = 0x02,
  kDoneCount = 0x10,
  kDoneAttn = 0x20,
};

// Little-endian message builder.
class Writer {
 public:
  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v);
  void u16be(uint16_t v);
  void u32(uint32_t v);
  void u32be(uint32_t v);
  void u64(uint64_t v);
  void bytes(const void* p, size_t n);
  void utf16(std::u16string_view s);
  void bVarchar(std::string_view utf8);   // u8 char count + UTF-16
  void usVarchar(std::string_view utf8);  // u16 char count + UTF-16
  size_t size() const { return buf_.size(); }
  void patchU16(size_t at, uint16_t v);
  std::vector<uint8_t>& data() { return buf_; }

  // Tokens.
  void envChange(uint8_t type, std::string_view newValue, std::string_view oldValue);
  void envChangeBytes(uint8_t type, const std::vector<uint8_t>& newValue,
                      const std::vector<uint8_t>& oldValue);
  void message(bool error, int32_t number, uint8_t state, uint8_t cls, std::string_view text,
               std::string_view server);
  void loginAck(uint32_t tdsVersion, uint8_t major, uint8_t minor, uint16_t build);
  void done(uint8_t token, uint16_t status, uint16_t curCmd, uint64_t rows);
  void returnStatus(int32_t v);
  void returnIntValue(int32_t v);
  void colMetadata(const std::vector<Column>& cols);
  // Encodes one row; a value that does not fit its column's type is an error.
  Status row(const std::vector<Column>& cols, const std::vector<Cell>& cells);

 private:
  std::vector<uint8_t> buf_;
};

// Splits a message into packets of at most packetSize bytes (header included).
std::vector<uint8_t> packetize(uint8_t type, const std::vector<uint8_t>& message,
                               size_t packetSize);

std::vector<uint8_t> preloginReply();

struct Login7 {
  uint32_t tdsVersion = 0;
  uint32_t packetSize = 4096;
  std::string userName;
  std::string password;
  std::string appName;
  std::string hostName;
  std::string database;
};
Result<Login7> parseLogin7(const std::vector<uint8_t>& payload);

// The SQL text of a batch (ALL_HEADERS skipped).
Result<std::string> parseSqlBatch(const std::vector<uint8_t>& payload);

// A decoded RPC parameter value.
using ParamValue = Cell;

struct RpcRequest {
  uint16_t procId = 0;   // 0 when called by name
  std::string procName;  // lower case, when called by name
  struct Param {
    std::string name;
    bool output = false;
    ParamValue value;
  };
  std::vector<Param> params;
};
Result<RpcRequest> parseRpc(const std::vector<uint8_t>& payload);

}  // namespace tolvane::simsql::tds
