# Fails when a file of one engine layer includes a header of a layer above
# it. Layers are the folders of ROOT, listed from the bottom in LAYERS.
# Front ends (the folders in FRONTENDS) may include no key header.
# Run by the build (engine/CMakeLists.txt) with -DROOT=... -DLAYERS=a,b,...
# -DFRONTENDS=dir,dir,...
string(REPLACE "," ";" LAYERS "${LAYERS}")
set(rank 0)
foreach(layer IN LISTS LAYERS)
  set(rank_${layer} ${rank})
  math(EXPR rank "${rank} + 1")
endforeach()

set(faults "")
foreach(layer IN LISTS LAYERS)
  file(GLOB files ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" target "${line}")
      if(target MATCHES "^([a-z]+)/")
        set(to ${CMAKE_MATCH_1})
      else()
        # A bare name is only allowed for a header of the file's own folder.
        if(NOT EXISTS ${ROOT}/${layer}/${target})
          list(APPEND faults "${file}: \"${target}\" is no header of its own layer")
        endif()
        continue()
      endif()
      if(NOT DEFINED rank_${to})
        list(APPEND faults "${file}: \"${target}\" names no engine layer")
      elseif(rank_${to} GREATER rank_${layer})
        list(APPEND faults "${file}: includes \"${target}\" from the higher layer ${to}")
      endif()
    endforeach()
  endforeach()
endforeach()

# Front ends reach the engine through the database object and the rebuild
# driver only: no key header.
string(REPLACE "," ";" FRONTENDS "${FRONTENDS}")
foreach(folder IN LISTS FRONTENDS)
  file(GLOB files ${folder}/*.h ${folder}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"keys/")
    foreach(line IN LISTS includes)
      list(APPEND faults "${file}: a front end includes a key header (${line})")
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "Engine layers broken:\n${text}")
endif()
