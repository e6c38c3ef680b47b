# Precompiled headers: the Boost Asio/Beast/JSON and standard headers nearly every source of the
# service includes, plus GoogleTest for test code, parsed once per target instead of once per
# source. Any library or executable target can take them:
#
#   talvora_precompile(<target> [TESTS] [REUSE_FROM <other>])
#
# TESTS adds GoogleTest and GoogleMock. REUSE_FROM shares the precompiled header another target
# built (the two must compile with the same flags and definitions), which spares building it again.

set(TALVORA_PRECOMPILED_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <functional> <map> <memory> <mutex>
  <optional> <string> <string_view> <utility> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>
  <boost/beast/http/fields.hpp> <boost/beast/http/message.hpp> <boost/beast/http/string_body.hpp>
  <boost/json/parse.hpp> <boost/json/value.hpp>)

set(TALVORA_TEST_PRECOMPILED_HEADERS <gtest/gtest.h> <gmock/gmock.h> <regex> <thread>)

option(TALVORA_PRECOMPILE "Precompile the heavy headers of every target" ON)

function(talvora_precompile target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TESTS" "REUSE_FROM" "")
  if(NOT TALVORA_PRECOMPILE)
    return()
  endif()
  if(arg_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${arg_REUSE_FROM})
  else()
    set(headers ${TALVORA_PRECOMPILED_HEADERS})
    if(arg_TESTS)
      list(APPEND headers ${TALVORA_TEST_PRECOMPILED_HEADERS})
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
  _talvora_ccache_for_precompiled_headers(${target})
endfunction()

# ccache caches sources built against a precompiled header only when told that the header's
# macros and time stamps need not be compared; without this every such compile misses the cache.
function(_talvora_ccache_for_precompiled_headers target)
  set(launcher "${CMAKE_CXX_COMPILER_LAUNCHER}")
  if(NOT launcher)
    set(launcher "$ENV{CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
  if(NOT launcher MATCHES "ccache")
    return()
  endif()
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
    "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${launcher}")
endfunction()
