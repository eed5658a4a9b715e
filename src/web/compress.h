#pragma once
// gzip for text answers.
//
// The listener calls compressAnswer on every answer before sending it: a
// text answer (HTML, JSON, CSS, JavaScript, CSV, plain text, SVG, XML) of at
// least kMinCompressSize bytes is gzip-compressed when the request accepts
// gzip. Answers that already carry a Content-Encoding, partial answers (206,
// Content-Range) and binary types are left as they are. Every answer whose
// body could be compressed names Accept-Encoding in Vary, so that a cache
// keeps the two forms apart.

#include <cstddef>
#include <string>
#include <string_view>

#include "web/http.h"

namespace tolvane {

// Bodies below this size are sent as they are: the gain would not pay for
// the header and the work.
inline constexpr size_t kMinCompressSize = 1024;

// Whether an Accept-Encoding value accepts gzip: "gzip" or "x-gzip" or "*"
// with a non-zero quality. An explicit "gzip;q=0" refuses it even when "*"
// is accepted.
bool acceptsGzip(std::string_view acceptEncoding);

// Whether a Content-Type names text that compresses well.
bool compressibleType(std::string_view contentType);

// The gzip form of `in` (RFC 1952), or false when compression fails.
bool gzipCompress(std::string_view in, std::string& out);

// Names Accept-Encoding in the answer's Vary (once; "*" already covers it):
// an answer that has a gzip form varies with it, whichever form it is.
void varyOnAcceptEncoding(Headers& h);

// Compresses w's body in place when the request `r` accepts gzip and the
// answer qualifies (see above), setting Content-Encoding and Vary. An answer
// without a Content-Type gets the sniffed type first, so that the type is
// judged from the plain body. HEAD answers are treated like GET so that
// their header fields (Content-Length included) match.
void compressAnswer(const HttpRequest& r, ResponseWriter& w);

}  // namespace tolvane
