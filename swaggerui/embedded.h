// The fixed content built into the executable. The build embeds the files
// byte for byte (see CMakeLists.txt); nothing is read from disk at run time.
#pragma once

#include <string_view>

#include "swaggerui/file_set.h"

namespace cribwell::swaggerui {

// The API document, openapi.yaml at the repository root.
std::string_view OpenAPIDocument();

// The page's initializer, swagger-initializer.js at the repository root,
// which the service sends in place of the distribution's own.
std::string_view InitializerScript();

// The 18 files of the Swagger UI distribution's dist directory.
FileSet UIFiles();

}  // namespace cribwell::swaggerui
