// Compiled only so that the build has a library to make the modules' shared
// precompiled header with.
