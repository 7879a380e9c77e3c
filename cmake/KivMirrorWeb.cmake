# cmake -DSOURCE=<web folder> -DDESTINATION=<program folder> -P KivMirrorWeb.cmake
# Makes DESTINATION's Styles, Images and Scripts exact copies of SOURCE's (files removed
# from the source go too; a folder without files still exists).
foreach(folder Styles Images Scripts)
  file(REMOVE_RECURSE "${DESTINATION}/${folder}")
  file(MAKE_DIRECTORY "${DESTINATION}/${folder}")
  if(IS_DIRECTORY "${SOURCE}/${folder}")
    file(COPY "${SOURCE}/${folder}/" DESTINATION "${DESTINATION}/${folder}")
  endif()
endforeach()
