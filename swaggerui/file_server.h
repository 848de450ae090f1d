// Static file serving over a FileSet, with the answers browsers and HTTP
// clients expect: redirects to canonical names, media types, conditional
// requests and byte ranges.
#pragma once

#include "httpd/handler.h"
#include "swaggerui/file_set.h"

namespace cribwell::swaggerui {

// Serves files by the request's path ("/" the root, which answers with its
// "index.html", or 404 in a set without one: nothing lists the files). The
// set has no subdirectories and its files have no modification time or
// entity tag, so:
//   - a path ending in "/index.html" is redirected (301) to "./"; a file
//     asked for with a trailing "/" to "../" and its name; the raw query
//     is kept;
//   - a missing name, or one below a file, gets 404 "404 page not found";
//   - If-Match without "*" gives 412, If-None-Match "*" gives 304, the
//     date conditions are ignored, and any If-Range turns ranges off;
//   - content answers carry Content-Type (by extension, else sniffed),
//     Content-Length and "Accept-Ranges: bytes", and honour one or more
//     byte ranges (206, multipart/byteranges for several) or refuse them
//     (416). Ranges adding up to more than the file are ignored.
// The bodies are written straight from the set's memory. The files must
// outlive the handler.
httpd::Handler FileServer(FileSet files);

}  // namespace cribwell::swaggerui
