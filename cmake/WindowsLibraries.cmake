# The third-party libraries of the Windows target, static, as
# scripts/windows-deps builds them into SOLVANE_WINDOWS_DEPS. They take the
# names the build machine's packages give them, so the layers link the same
# targets on both systems.
set(deps ${SOLVANE_WINDOWS_DEPS})
if(NOT EXISTS ${deps}/include/sodium.h)
  message(FATAL_ERROR "the Windows libraries are not in ${deps}: run scripts/windows-deps first")
endif()

function(solvane_windows_library target)
  cmake_parse_arguments(arg "" "" "LIBS;SYSTEM;DEFINES" ${ARGN})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set(files)
  foreach(lib ${arg_LIBS})
    list(APPEND files ${deps}/lib/${lib})
  endforeach()
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${deps}/include
    INTERFACE_LINK_LIBRARIES "${files};${arg_SYSTEM}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}")
endfunction()

solvane_windows_library(nlohmann_json::nlohmann_json)
solvane_windows_library(PkgConfig::BROTLI
  LIBS libbrotlienc-static.a libbrotlidec-static.a libbrotlicommon-static.a)
solvane_windows_library(PkgConfig::SODIUM LIBS libsodium.a SYSTEM advapi32 DEFINES SODIUM_STATIC)
solvane_windows_library(PkgConfig::CURL LIBS libcurl.a
  SYSTEM ws2_32 crypt32 secur32 bcrypt advapi32 iphlpapi DEFINES CURL_STATICLIB)
solvane_windows_library(PkgConfig::LIBZIP LIBS libzip.a libz.a SYSTEM bcrypt advapi32)
solvane_windows_library(PkgConfig::ZLIB LIBS libz.a)

# The WebView2 SDK's native header (scripts/windows-deps fetches it), with our
# bridge for the name of a header it includes (src/platform/win32/sdk/). The
# loader DLL is looked up at run time, so nothing is linked.
set(SOLVANE_WEBVIEW2_SDK ${deps}/../webview2 CACHE PATH "the WebView2 SDK's native parts")
if(NOT EXISTS ${SOLVANE_WEBVIEW2_SDK}/include/WebView2.h)
  message(FATAL_ERROR "the WebView2 SDK is not in ${SOLVANE_WEBVIEW2_SDK}: run scripts/windows-deps first")
endif()
add_library(WebView2::SDK INTERFACE IMPORTED GLOBAL)
set_target_properties(WebView2::SDK PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${SOLVANE_WEBVIEW2_SDK}/include;${PROJECT_SOURCE_DIR}/src/platform/win32/sdk")
