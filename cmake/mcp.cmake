# kelvara-mcp: console program without GUI or vault; it needs the utilities, the bridge wire
# format and the wiped buffers only.
file(GLOB KELVARA_MCP_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/mcp/*.cpp)
add_library(kelvara_mcp OBJECT ${KELVARA_MCP_SOURCES})
target_link_libraries(kelvara_mcp PUBLIC kelvara_util)

add_executable(kelvara-mcp src/bin/kelvara-mcp.cpp
               src/secret_wire.cpp src/secret_memory.cpp src/quick_strength.cpp)
target_link_libraries(kelvara-mcp PRIVATE kelvara_mcp kelvara_util)
