// What the build stamps into the program: its version and the service's
// built-in address. Both are defined in one generated source (made from
// build_info.cc.in), so that a new version recompiles that file alone. Any
// thread may read them.
#pragma once

// The version of project() in CMakeLists.txt, as "1.2.3".
extern const char* const kVersion;
// The address used when MARBO_API_URL is not set (BRIVOLA_SERVICE_URL).
extern const char* const kBuiltInServiceUrl;
