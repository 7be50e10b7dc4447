# Installs a build into a fresh prefix, then builds and runs the consumer against it,
# once through find_package and once through pkg-config.
# -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DCXX= [-DEXTRA_FLAGS=]
foreach(v BUILD_DIR SOURCE_DIR WORK_DIR CXX)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "check.cmake: ${v} not set")
  endif()
endforeach()
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The installed tool finds its libraries by itself.
run("run the installed tool" ${prefix}/bin/qzjp2 version)
if(NOT last_output MATCHES "^qzjp2 [0-9]+\\.[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "installed tool said: ${last_output}")
endif()

# find_package
run("configure the consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build
    -G Ninja -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run("build the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run("run the consumer (find_package)" ${WORK_DIR}/cmake-build/consumer)
if(NOT last_output MATCHES "consumer: ok")
  message(FATAL_ERROR "consumer (find_package) said: ${last_output}")
endif()

# pkg-config, with nothing but the prefix's own .pc file to go on
file(GLOB_RECURSE pcfile ${prefix}/qzjp2.pc)
if(NOT pcfile)
  message(FATAL_ERROR "no qzjp2.pc under ${prefix}")
endif()
get_filename_component(pcdir ${pcfile} DIRECTORY)
run("pkg-config" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} PKG_CONFIG_LIBDIR=${pcdir}
    pkg-config --cflags --libs qzjp2)
string(STRIP "${last_output}" pcflags)
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
run("compile with pkg-config flags" ${CXX} -std=c++17 ${extra} ${SOURCE_DIR}/main.cpp
    -o ${WORK_DIR}/consumer-pc ${pcflags})
# The libraries directory, from the flags pkg-config gave.
set(libdir "")
foreach(f ${pcflags})
  if(f MATCHES "^-L(.*)")
    set(libdir ${CMAKE_MATCH_1})
  endif()
endforeach()
run("run the consumer (pkg-config)" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir}
    ${WORK_DIR}/consumer-pc)
if(NOT last_output MATCHES "consumer: ok")
  message(FATAL_ERROR "consumer (pkg-config) said: ${last_output}")
endif()
message(STATUS "install check: ok (${prefix})")
