# Installs a build into a fresh prefix, builds examples/ against it with find_package(qzjp2)
# and runs each example the way its header comment shows.
# -DBUILD_DIR= -DSOURCE_DIR= (examples/) -DWORK_DIR= -DCORPUS= -DCC= [-DEXTRA_FLAGS=]
foreach(v BUILD_DIR SOURCE_DIR WORK_DIR CORPUS CC)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "examples_check.cmake: ${v} not set")
  endif()
endforeach()

function(run what expect_rc)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expect_rc)
    message(FATAL_ERROR "${what}: exit ${rc}, not ${expect_rc}:\n${out}${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
  set(last_error "${err}" PARENT_SCOPE)
endfunction()

function(expect what text regex)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${what} said:\n${text}\nnot matching: ${regex}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(bin ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run("install" 0 ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run("configure the examples" 0 ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${bin} -G Ninja
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run("build the examples" 0 ${CMAKE_COMMAND} --build ${bin})

# Save, append an XML box, and read the pixels back: lossless, so exactly the gradient.
set(saved ${WORK_DIR}/saved.jp2)
run("save_with_xml" 0 ${bin}/save_with_xml ${saved})
run("qzjp2 dump of the saved file" 0 ${prefix}/bin/qzjp2 dump ${saved})
expect("qzjp2 dump" "${last_output}"
       "\nxml  at [0-9]+, [0-9]+ bytes \\(XML\\): first_line <\\?xml version=\"1.0\"\\?><note>made by save_with_xml</note>\n$")
run("read_pixels on the saved file" 0 ${bin}/read_pixels ${saved} ${WORK_DIR}/saved.raw)
expect("read_pixels" "${last_output}" "^64 x 48, 24 bits per pixel\n$")
file(SIZE ${WORK_DIR}/saved.raw size)
if(NOT size EQUAL 9216)
  message(FATAL_ERROR "read_pixels wrote ${size} bytes, not 64 x 48 x 3")
endif()
# Pixels (0, 0), (1, 0), (63, 0) and (0, 1): blue 4x, green 5y, red 128.
foreach(probe "0;000080" "3;040080" "189;fc0080" "192;000580")
  list(GET probe 0 at)
  list(GET probe 1 want)
  file(READ ${WORK_DIR}/saved.raw got OFFSET ${at} LIMIT 3 HEX)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "read_pixels: bytes at ${at} are ${got}, not ${want}")
  endif()
endforeach()
run("list_layers on the saved file" 0 ${bin}/list_layers ${saved})
expect("list_layers" "${last_output}"
       "^[^\n]*saved.jp2: JP2, layers: 1\nlayer 0: 64 x 48, 24 bits per pixel\n  codestream 0: box at [0-9]+, [0-9]+ bytes\n(header [0-9]+: [^\n]*\n)+xml 0: [^\n]*\n$")

# A JP2 file from another encoder.
run("read_pixels on file1.jp2" 0 ${bin}/read_pixels ${CORPUS}/conformance/file1.jp2 ${WORK_DIR}/file1.raw)
expect("read_pixels" "${last_output}" "^768 x 512, 24 bits per pixel\n$")
file(SIZE ${WORK_DIR}/file1.raw size)
if(NOT size EQUAL 1179648)
  message(FATAL_ERROR "read_pixels wrote ${size} bytes of file1.jp2, not 768 x 512 x 3")
endif()

# A JPX file: one layer of 2717 x 3701.
set(jpx ${CORPUS}/valid/is_jpx.jp2)
run("read_pixels on a JPX file" 0 ${bin}/read_pixels ${jpx} ${WORK_DIR}/jpx.raw)
expect("read_pixels" "${last_output}" "^2717 x 3701, 24 bits per pixel\n$")
file(SIZE ${WORK_DIR}/jpx.raw size)
if(NOT size EQUAL 30166851)
  message(FATAL_ERROR "read_pixels wrote ${size} bytes of is_jpx.jp2, not 2717 x 3701 x 3")
endif()
run("list_layers on a JPX file" 0 ${bin}/list_layers ${jpx})
expect("list_layers" "${last_output}"
       "JPX, layers: 1\nlayer 0: 2717 x 3701, 24 bits per pixel\n  codestream 0: box at 176, 628478 bytes\n")
message(STATUS "examples: ok")
