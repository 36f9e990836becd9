// Compiled only so that the build has a program to make the test programs'
// shared precompiled header with; never run.
int main() { return 0; }
