# Compiles a built page folder into a GResource C source. The page's file
# names carry content hashes, so the list is made when the build runs.
# -DDIST=<built page> -DXML=<gresource.xml to write> -DOUT=<C file> -DCOMPILER=<glib-compile-resources>
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/app/vantrel/ui\">\n")
foreach(name IN LISTS files)
  string(APPEND xml "    <file compressed=\"true\">${name}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE "${XML}" "${xml}")
execute_process(
  COMMAND "${COMPILER}" --sourcedir "${DIST}" --target "${OUT}" --generate-source --manual-register --c-name vantrel_ui "${XML}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed on ${DIST}")
endif()
