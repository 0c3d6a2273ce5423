# Runs the layer check on a small tree whose files break its rules in every form it must catch
# (tree/core/breaks.hpp) or keep them (tree/io/keeps.cpp), and fails unless it reports exactly
# the breaking lines. Run as a test: cmake -DCHECK=<check_layers.cmake> -P check_layers_test.cmake
set(tree "${CMAKE_CURRENT_LIST_DIR}/tree")
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${CHECK}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
# CMake wraps a fatal message's lines: compare with the white space joined.
string(REGEX REPLACE "[ \t\r\n]+" " " out "${out}")
if(status EQUAL 0)
  message(FATAL_ERROR "the layer check passed a tree that breaks its rules:\n${out}")
endif()
set(caught
    "#include \"io/web.hpp\" (a io header in the core layer)"
    "#include <io/web.hpp> (a io header in the core layer)"
    "#include <app/cli.hpp> (a app header in the core layer)"
    "#include \"model.hpp\" (project headers are named from src/"
    "#include <boost/asio/io_context.hpp> (the core is free of Asio and Beast)")
foreach(expected IN LISTS caught)
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the layer check missed: ${expected}\nit said:\n${out}")
  endif()
endforeach()
foreach(kept IN ITEMS "core/model.hpp\" (" "core/model.hpp> (" "keeps.cpp")
  string(FIND "${out}" "${kept}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the layer check refused a permitted include (${kept}):\n${out}")
  endif()
endforeach()
