# Precompiled headers for the targets with many units: the standard, JSON, OpenCV and GoogleTest
# headers nearly every unit of them parses. Parsing them was about a third of a unit's compile time.
option(VELLUMO_PRECOMPILE_HEADERS "Precompile the headers most units parse" ON)

set(VELLUMO_PCH_STANDARD
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <utility> <vector>)

# vellumo_precompile(<target> [JSON] [OPENCV] [GTEST])
# vellumo_precompile(<target> REUSE_FROM <other>): <other>'s headers, compiled once for both, for a
# target built with the same flags.
function(vellumo_precompile target)
  if(NOT VELLUMO_PRECOMPILE_HEADERS)
    return()
  endif()
  cmake_parse_arguments(ARG "JSON;OPENCV;GTEST" "REUSE_FROM" "" ${ARGN})
  if(ARG_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${ARG_REUSE_FROM})
    return()
  endif()
  set(headers ${VELLUMO_PCH_STANDARD})
  if(ARG_JSON)
    list(APPEND headers <nlohmann/json.hpp>)
  endif()
  if(ARG_OPENCV)
    list(APPEND headers <opencv2/core.hpp> <opencv2/imgproc.hpp>)
  endif()
  if(ARG_GTEST)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
