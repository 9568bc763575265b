/* A client as users write one: only the installed header and library. */
#include <stdio.h>
#include <vendlink.h>

int main(void) {
    uint32_t version[2] = {0, 0};
    uint32_t count = 99;
    if (!EngineVersion(version)) return 1;
    /* 0 when no box is there (as here), yet the count is set. */
    GetDeviceCount(&count);
    if (count == 99) return 2;
    printf("engine %u, %u boxes\n", (unsigned)version[0], (unsigned)count);
    return version[0] == 0 ? 3 : 0;
}
