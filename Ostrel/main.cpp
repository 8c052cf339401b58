// Process entry.

#include <cstdio>

int main()
{
    std::puts("Ostrel " OSTREL_VERSION ": this build has no windowed application yet.");
    return 1;
}
