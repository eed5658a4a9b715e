#pragma once
// Test-only: a real directory server (Debian's slapd) on a loopback port,
// in a private temp folder, with its own configuration, a server
// certificate from a test CA made with openssl at start, StartTLS required,
// and a small tree of users and groups with stored memberOf values. Included
// only by *_test.cpp files.
//
// The domain is "localhost": the login connects to localhost at the
// directory's port. libldap checks a certificate of a server reached as
// "localhost" against the machine's host name, so the certificate names
// both. OpenLDAP takes only distinguished names in a simple bind, so the
// typed names of the test users are written as DNs ("uid=ann@localhost");
// each is the root name of a small database of its own, which is how the
// directory checks its password. Their entries under DC=localhost carry
// the same text as userPrincipalName, as Active Directory does.
//
// The test CA is made once per process and trusted through LDAPTLS_CACERT,
// which libldap reads when it first initialises: create a TestDirectory
// before the first LDAP call of the process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvane::testing {

struct DirectoryAccount {
  std::string typedName;  // bind name and userPrincipalName
  std::string password;
  std::string cn;                   // "" = no entry in the tree (bind only)
  std::vector<std::string> groups;  // memberOf, by full DN
};

// The accounts every TestDirectory holds.
inline const std::vector<DirectoryAccount>& directoryAccounts() {
  static const std::vector<DirectoryAccount> accounts = {
      {"uid=ann@localhost",
       "ann-Secret-1",
       "Ann Admin",
       {"CN=sql admins,OU=Groups,DC=localhost", "CN=Readers,OU=Groups,DC=localhost"}},
      {"uid=bob@localhost", "bob-Secret-1", "Bob Reader", {"CN=Readers,OU=Groups,DC=localhost"}},
      {"uid=dup@localhost", "dup-Secret-1", "Dup One", {}},
      // In a group of the administrators' name, but of another domain.
      {"uid=mal@localhost", "mal-Secret-1", "Mal Outsider", {"CN=SQL Admins,OU=Anything,DC=vm"}},
      // Can bind, but no entry carries these names.
      {"uid=*)(userPrincipalName=*@localhost", "eve-Secret-1", "", {}},
      {"uid=*@localhost", "eve-Secret-2", "", {}},
  };
  return accounts;
}

class TestDirectory {
 public:
  struct Options {
    // DNS names of the server certificate; empty: the names of this machine.
    std::vector<std::string> certNames;
    // GnuTLS priority string for the server ("" = the default).
    std::string tlsPriority;
  };

  explicit TestDirectory(Options o = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-ldap-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    if (o.certNames.empty()) o.certNames = localNames();
    if (!ca().ok) {
      error_ = "could not make the test CA";
      return;
    }
    if (!makeServerCert(o.certNames)) {
      error_ = "could not make the server certificate";
      return;
    }
    writeConfig(o.tlsPriority);
    if (!run("slapadd -q -f " + path("slapd.conf") + " -b DC=localhost -l " + path("tree.ldif"))) {
      error_ = "slapadd failed";
      return;
    }
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start();
    if (pid_ <= 0) error_ = "slapd did not start: " + readFile(path("slapd.log"));
  }

  ~TestDirectory() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TestDirectory(const TestDirectory&) = delete;
  TestDirectory& operator=(const TestDirectory&) = delete;

  // Empty when the directory runs.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // The test CA's certificate (what a client must trust).
  static std::string caFile() { return ca().dir + "/ca.pem"; }

  // The names libldap compares a "localhost" server's certificate with.
  static std::vector<std::string> localNames() {
    std::vector<std::string> names = {"localhost"};
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
      names.emplace_back(host);
      addrinfo hints{};
      hints.ai_flags = AI_CANONNAME;
      addrinfo* res = nullptr;
      if (::getaddrinfo(host, nullptr, &hints, &res) == 0) {
        if (res->ai_canonname != nullptr) names.emplace_back(res->ai_canonname);
        ::freeaddrinfo(res);
      }
    }
    return names;
  }

 private:
  struct CA {
    bool ok = false;
    std::string dir;
  };

  static bool run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }

  static std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // One CA per process, trusted by libldap through the environment.
  static const CA& ca() {
    static CA ca = [] {
      CA c;
      std::string tmpl =
          (std::filesystem::temp_directory_path() / "tolvane-ldap-ca-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) return c;
      c.dir = tmpl;
      static std::string removeAtExit;
      removeAtExit = c.dir;
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(removeAtExit, ec);
      });
      c.ok = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                 c.dir + "/ca.key -out " + c.dir +
                 "/ca.pem -days 2 -subj '/CN=Tolvane Test CA' -addext "
                 "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
      ::setenv("LDAPTLS_CACERT", (c.dir + "/ca.pem").c_str(), 1);
      return c;
    }();
    return ca;
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  bool makeServerCert(const std::vector<std::string>& names) {
    std::string san = "subjectAltName=";
    for (size_t i = 0; i < names.size(); ++i) san += (i ? ",DNS:" : "DNS:") + names[i];
    std::ofstream(path("ext.cnf")) << san << "\nbasicConstraints=CA:FALSE\n"
                                   << "extendedKeyUsage=serverAuth\n";
    return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
               path("server.key") + " -out " + path("server.csr") + " -subj '/CN=" + names[0] +
               "'") &&
           run("openssl x509 -req -in " + path("server.csr") + " -CA " + ca().dir +
               "/ca.pem -CAkey " + ca().dir + "/ca.key -CAcreateserial -CAserial " +
               path("ca.srl") + " -out " + path("server.pem") + " -days 2 -extfile " +
               path("ext.cnf"));
  }

  void writeConfig(const std::string& tlsPriority) {
    std::filesystem::create_directory(dir_ / "db");
    std::ofstream(path("ad.schema"))
        << "attributetype ( 2.5.4.11 NAME ( 'OU' 'organizationalUnitName' )\n"
           "  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{64} )\n"
           "attributetype ( 0.9.2342.19200300.100.1.25 NAME ( 'DC' 'domainComponent' )\n"
           "  EQUALITY caseIgnoreIA5Match SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )\n"
           "attributetype ( 1.3.6.1.4.1.4203.666.11.90.1 NAME 'userPrincipalName'\n"
           "  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
           "attributetype ( 1.3.6.1.4.1.4203.666.11.90.2 NAME 'memberOf'\n"
           "  EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )\n"
           "objectclass ( 1.3.6.1.4.1.4203.666.11.90.10 NAME 'domain' SUP top STRUCTURAL\n"
           "  MUST DC )\n"
           "objectclass ( 1.3.6.1.4.1.4203.666.11.90.11 NAME 'organizationalUnit' SUP top\n"
           "  STRUCTURAL MUST OU )\n"
           "objectclass ( 1.3.6.1.4.1.4203.666.11.90.12 NAME 'user' SUP top STRUCTURAL\n"
           "  MUST cn MAY ( userPrincipalName $ memberOf ) )\n"
           "objectclass ( 1.3.6.1.4.1.4203.666.11.90.13 NAME 'group' SUP top STRUCTURAL\n"
           "  MUST cn )\n";

    std::ofstream conf(path("slapd.conf"));
    conf << "include " << path("ad.schema") << "\n"
         << "modulepath /usr/lib/ldap\nmoduleload back_mdb\nmoduleload back_null\n"
         << "pidfile " << path("slapd.pid") << "\nargsfile " << path("slapd.args") << "\n"
         << "TLSCACertificateFile " << ca().dir << "/ca.pem\n"
         << "TLSCertificateFile " << path("server.pem") << "\n"
         << "TLSCertificateKeyFile " << path("server.key") << "\n";
    if (!tlsPriority.empty()) conf << "TLSCipherSuite " << tlsPriority << "\n";
    // Every operation but StartTLS needs TLS. An empty password would be
    // accepted as an anonymous bind, which may then read the tree.
    conf << "security tls=1\nallow bind_anon_dn\n";
    for (const auto& a : directoryAccounts()) {
      conf << "database null\nsuffix \"" << a.typedName << "\"\nrootdn \"" << a.typedName
           << "\"\nrootpw " << a.password << "\n";
    }
    conf << "database mdb\nsuffix \"DC=localhost\"\ndirectory " << path("db") << "\n"
         << "maxsize 4194304\n";

    std::ofstream tree(path("tree.ldif"));
    tree << "dn: DC=localhost\nobjectClass: domain\nDC: localhost\n\n"
         << "dn: OU=People,DC=localhost\nobjectClass: organizationalUnit\nOU: People\n\n"
         << "dn: OU=Groups,DC=localhost\nobjectClass: organizationalUnit\nOU: Groups\n\n"
         << "dn: CN=sql admins,OU=Groups,DC=localhost\nobjectClass: group\ncn: sql admins\n\n"
         << "dn: CN=Readers,OU=Groups,DC=localhost\nobjectClass: group\ncn: Readers\n\n";
    for (const auto& a : directoryAccounts()) {
      if (a.cn.empty()) continue;
      tree << "dn: CN=" << a.cn << ",OU=People,DC=localhost\nobjectClass: user\ncn: " << a.cn
           << "\nuserPrincipalName: " << a.typedName << "\n";
      for (const auto& g : a.groups) tree << "memberOf: " << g << "\n";
      tree << "\n";
    }
    // A second entry with the same principal name.
    tree << "dn: CN=Dup Two,OU=People,DC=localhost\nobjectClass: user\ncn: Dup Two\n"
         << "userPrincipalName: uid=dup@localhost\n\n";
  }

  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

  static bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  void start() {
    const int port = freePort();
    if (port == 0) return;
    const std::string url = "ldap://127.0.0.1:" + std::to_string(port) + "/";
    const std::string conf = path("slapd.conf");
    const std::string log = path("slapd.log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {"slapd", "-f", conf.c_str(), "-h", url.c_str(), "-d", "0", nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, "/usr/sbin/slapd", &actions, nullptr,
                           const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return;  // ended: port taken?
      if (accepts(port)) {
        pid_ = pid;
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  std::filesystem::path dir_;
  std::string error_;
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace tolvane::testing
