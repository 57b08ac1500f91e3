# Build-time embedding of data files: olvane_embed(<target> <symbol> <file>)
# compiles <file> into <target> and gives the code
#     #include "embedded/<symbol>.h"
#     std::string_view mc::embedded::<symbol>();   // the file's bytes
# The generated source is rebuilt whenever the file changes.
set(OLVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(olvane_embed target symbol file)
  get_filename_component(file ${file} ABSOLUTE)
  set(out_dir ${CMAKE_BINARY_DIR}/embedded)
  set(source ${out_dir}/embedded/${symbol}.cpp)
  set(header ${out_dir}/embedded/${symbol}.h)
  add_custom_command(
    OUTPUT ${source} ${header}
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${symbol} -DINPUT=${file} -DSOURCE=${source} -DHEADER=${header}
            -P ${OLVANE_EMBED_SCRIPT}
    DEPENDS ${file} ${OLVANE_EMBED_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source} ${header})
  target_include_directories(${target} PUBLIC ${out_dir})
  # a plain byte table needs no precompiled header
  set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
