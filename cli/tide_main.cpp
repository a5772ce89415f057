#include <cstdio>
int main() { std::puts("tide"); return 0; }
