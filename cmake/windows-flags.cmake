# Compile and link settings of every Windows program of the project; the root list and the
# 64-bit install helper's own build (native/, built alone inside the 32-bit build) include it.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-cast-function-type)
# The tool folder must run on a clean Windows: no MinGW runtime DLL travels with it.
add_link_options(-static -static-libgcc -static-libstdc++)
