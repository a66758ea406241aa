# The application icon: one drawing, icons/solvane.svg, rendered to each size
# at build time by rsvg-convert (librsvg2-bin), so that every size matches.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(SOLVANE_ICON_SVG ${PROJECT_SOURCE_DIR}/icons/solvane.svg)
set(SOLVANE_ICON_SIZES 16 24 32 48 64 128 256)

# Renders the drawing at `sizes` (square, in pixels) into this directory's
# build folder (icons/<size>x<size>.png); the images' paths go to `out_var`.
function(solvane_render_icons out_var)
  set(pngs)
  foreach(size ${ARGN})
    set(png ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons
      COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --format=png --output=${png} ${SOLVANE_ICON_SVG}
      DEPENDS ${SOLVANE_ICON_SVG}
      COMMENT "Rendering the ${size}x${size} icon")
    list(APPEND pngs ${png})
  endforeach()
  set(${out_var} ${pngs} PARENT_SCOPE)
endfunction()
