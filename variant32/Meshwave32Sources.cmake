# The engine of meshwave32, as both of its builds take it: the shared code of
# Common/ and src/ without what only meshwave has, the stand-ins of
# variant32/program/ for those parts, and what only meshwave32 has
# (variant32/*.cpp). Its sources compile with MESHWAVE_VARIANT32 defined and
# the include directories below. Used by variant32/program/CMakeLists.txt
# (the i386 program) and variant32/CMakeLists.txt (a native library of the
# same engine for the unit tests).
#
# Sources of meshwave alone: meshwave32 has no log manager and no JSON.
set(MW32_MESHWAVE_ONLY
    Common/VXLOGManager.cpp
    src/HeartbeatReport.cpp
    src/WhiteListReader.cpp)
# What stands in for them:
#   LogRouter32.cpp  in place of Common/VXLOGManager.cpp (the log manager)
#   NoJson32.cpp     in place of src/WhiteListReader.cpp and
#                    src/HeartbeatReport.cpp (the JSON of the client)
set(MW32_STAND_INS LogRouter32.cpp NoJson32.cpp)

file(GLOB MW32_ENGINE_SOURCES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/Common/*.cpp ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/variant32/*.cpp)
foreach(file ${MW32_MESHWAVE_ONLY})
  list(REMOVE_ITEM MW32_ENGINE_SOURCES ${PROJECT_SOURCE_DIR}/${file})
endforeach()
foreach(file ${MW32_STAND_INS})
  list(APPEND MW32_ENGINE_SOURCES ${PROJECT_SOURCE_DIR}/variant32/program/${file})
endforeach()
set(MW32_ENGINE_INCLUDES
    ${PROJECT_SOURCE_DIR}/Common ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/variant32)
