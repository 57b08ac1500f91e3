# Font data carried inside the program and the icon-name header made from the
# icon font's own code-point table. The icon package is fetched by
# scripts/setup.sh (npm pack) into a cache folder outside the tree.
set(OLVANE_LUCIDE_VERSION 0.460.0)
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_olvane_cache "$ENV{XDG_CACHE_HOME}/olvane")
else()
  set(_olvane_cache "$ENV{HOME}/.cache/olvane")
endif()
set(OLVANE_LUCIDE_DIR "${_olvane_cache}/npm/lucide-static-${OLVANE_LUCIDE_VERSION}"
    CACHE PATH "Unpacked lucide-static npm package")
if(NOT EXISTS "${OLVANE_LUCIDE_DIR}/font/lucide.ttf")
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-icons.sh "${OLVANE_LUCIDE_DIR}"
                  RESULT_VARIABLE _olvane_fetch)
  if(NOT _olvane_fetch EQUAL 0 OR NOT EXISTS "${OLVANE_LUCIDE_DIR}/font/lucide.ttf")
    message(FATAL_ERROR "lucide-static ${OLVANE_LUCIDE_VERSION} missing: run scripts/setup.sh")
  endif()
endif()

set(OLVANE_INTER_DIR /usr/share/fonts/opentype/inter CACHE PATH "Inter font files (fonts-inter)")
set(_olvane_fonts
  "${OLVANE_INTER_DIR}/Inter-Regular.otf"
  "${OLVANE_INTER_DIR}/Inter-SemiBold.otf"
  "${OLVANE_INTER_DIR}/Inter-Bold.otf"
  "${OLVANE_LUCIDE_DIR}/font/lucide.ttf")
foreach(f IN LISTS _olvane_fonts)
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "font file missing: ${f} (run scripts/setup.sh)")
  endif()
endforeach()

set(_olvane_gen "${PROJECT_BINARY_DIR}/generated")
add_custom_command(
  OUTPUT "${_olvane_gen}/ui/lucide_icons.h"
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/gen_icons.py
          "${OLVANE_LUCIDE_DIR}/font/info.json" ${PROJECT_SOURCE_DIR}/src/ui/icons_used.txt
          "${_olvane_gen}/ui/lucide_icons.h"
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/gen_icons.py "${OLVANE_LUCIDE_DIR}/font/info.json"
          ${PROJECT_SOURCE_DIR}/src/ui/icons_used.txt
  COMMENT "Icon name table from lucide-static ${OLVANE_LUCIDE_VERSION}")
target_sources(olvane_ui PRIVATE "${_olvane_gen}/ui/lucide_icons.h")
target_include_directories(olvane_ui PUBLIC "${_olvane_gen}")

set_source_files_properties(${PROJECT_SOURCE_DIR}/src/ui/font_data.cpp PROPERTIES
  OBJECT_DEPENDS "${_olvane_fonts}"
  COMPILE_DEFINITIONS "OLVANE_FONT_REGULAR=\"${OLVANE_INTER_DIR}/Inter-Regular.otf\";OLVANE_FONT_SEMIBOLD=\"${OLVANE_INTER_DIR}/Inter-SemiBold.otf\";OLVANE_FONT_BOLD=\"${OLVANE_INTER_DIR}/Inter-Bold.otf\";OLVANE_FONT_ICONS=\"${OLVANE_LUCIDE_DIR}/font/lucide.ttf\"")
