# Fails when a layer includes one above it: the engine sees neither core nor shell, the core sees
# its shell only through its own port (lib/shell_port.h), and only src/shell/gtk/ includes GTK or WebKit.
set(rules
  "engine|^#include \"(lib|shell|config)/"
  "lib|^#include \"shell/"
  "engine|^#include <(gtk|gdk|webkit2)/"
  "lib|^#include <(gtk|gdk|webkit2)/"
  "shell/headless|^#include <(gtk|gdk|webkit2)/"
  "shell/platform|^#include <(gtk|gdk|webkit2)/")
set(broken "")
foreach(rule ${rules})
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 dir)
  list(SUBLIST parts 1 -1 pattern)
  string(REPLACE ";" "|" pattern "${pattern}")
  file(GLOB_RECURSE files ${SRC}/${dir}/*.h ${SRC}/${dir}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "${pattern}")
    foreach(line ${lines})
      file(RELATIVE_PATH shown ${SRC} ${file})
      string(APPEND broken "  ${shown}: ${line}\n")
    endforeach()
  endforeach()
endforeach()
if(broken)
  message(FATAL_ERROR "includes against the layers' direction:\n${broken}")
endif()
message(STATUS "layers: every include points down")
