// The shared library holds no code of its own: it is the static library's
// objects, linked whole (see the top-level CMakeLists.txt).
