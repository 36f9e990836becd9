#include <cstdio>

int main() {
    std::fputs("tarnwick_mcp: this build has no bridge services wired yet\n", stderr);
    return 1;
}
