#include <cstdio>

int main() {
    std::puts("Init...");
    return 0;
}
