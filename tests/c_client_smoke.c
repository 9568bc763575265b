/* A plain C client: the header compiles as C, and the exports that need no
 * box behave as documented. */
#include <stdio.h>

#include "vendlink.h"

#define CHECK(cond)                                              \
    do {                                                         \
        if (!(cond)) {                                           \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                            \
        }                                                        \
    } while (0)

int main(void) {
    uint32_t version[2] = {0, 0};
    CHECK(EngineVersion(version) == 1);
    CHECK(version[0] == 306 && version[1] == 0x0007000Fu);

    EngineSetLastError(0);
    CHECK(MasterAcceptorReset() == 0);
    CHECK(EngineGetLastError() == ENGINE_ERROR_NOT_CREATED);

    uint32_t window = 0;
    CHECK(WindowCreate(&window) == 1 && window != 0);
    CHECK(WindowPostMessage(window, WM_ACCEPTOR_EVENT, 7, 9) == 1);
    WINDOW_MESSAGE msg;
    CHECK(WindowGetMessage(window, &msg, 0) == 1);
    CHECK(msg.message == WM_ACCEPTOR_EVENT && msg.wParam == 7 && msg.lParam == 9);
    CHECK(WindowDestroy(window) == 1);
    return 0;
}
