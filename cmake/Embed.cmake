# solvane_embed(<target> <name> <file>): assembles <file> into <target> as
# read-only data with .incbin, so the compiler never sees it as source.
# The symbols are solvane_embed_<name>_begin / _end (see src/base/embedded.h).
function(solvane_embed target name file)
  get_filename_component(abs "${file}" ABSOLUTE)
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/embed/${name}.S")
  if(WIN32)
    set(section "\t.section .rdata,\"dr\"\n")
    set(trailer "")
  else()
    set(section "\t.section .rodata\n")
    set(trailer "\t.section .note.GNU-stack,\"\",@progbits\n")
  endif()
  file(WRITE "${asm}.in" "${section}\t.balign 16\n\t.global solvane_embed_${name}_begin\nsolvane_embed_${name}_begin:\n\t.incbin \"${abs}\"\n\t.global solvane_embed_${name}_end\nsolvane_embed_${name}_end:\n\t.byte 0\n${trailer}")
  configure_file("${asm}.in" "${asm}" COPYONLY)
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${abs}")
  target_sources(${target} PRIVATE "${asm}")
endfunction()
