#include <cstdio>

int main() {
    std::fputs("tarnwick_d: this build has no daemon services wired yet\n", stderr);
    return 1;
}
