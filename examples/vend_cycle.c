/* A full vend cycle with no hardware: this program is the vending
 * machine's controller (libvendlink's MDB master families) and drives the
 * customer's side through vendbox's control socket - the way a test of
 * real vending software runs end to end against the simulated machine.
 *
 *   vend_cycle [PATH-TO-VENDBOX]      (default: vendbox on the PATH)
 *
 * 1. Starts vendbox with a simulated coin changer and cashless reader,
 *    served to this process alone (--owner): its box is our index 0
 *    whatever else is plugged in or served.
 * 2. Loads the firmware, starts the reader and changer families, enables
 *    both as they come up.
 * 3. Through the control socket: a coin drops in; a card with 5.00 is
 *    presented.  We see the funds and the session, ask a vend of 1.50 for
 *    item 7, report its success and end the session.
 * 4. Reads the machine's state (JSON) to check the reader saw the vend.
 * Exit status 0 when every step happened, 1 otherwise (the step is named).
 */
#define _GNU_SOURCE
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vendlink.h"

extern char **environ;

/* Every wait has a generous limit: a step that never comes fails the run
 * instead of hanging it. */
#define STEP_TIMEOUT_MS 30000u

static pid_t vendbox_pid = -1;
static int control_fd = -1;

static int fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "vend_cycle: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, " (library error 0x%08X)\n", (unsigned)EngineGetLastError());
    va_end(ap);
    return 1;
}

/* Starts vendbox and reads the line that names box 1's socket; the
 * control socket is beside it: box-PID-1.sock -> ctl-PID-1.sock. */
static int start_vendbox(const char *path, char *control_path, size_t size) {
    int out[2];
    if (pipe(out) != 0) return 0;
    char owner[32];
    snprintf(owner, sizeof owner, "%ld", (long)getpid());
    char *argv[] = {(char *)path, "--owner", owner, "--changer", "--cashless", NULL};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int r = strchr(path, '/') ? posix_spawn(&vendbox_pid, path, &actions, NULL, argv, environ)
                                    : posix_spawnp(&vendbox_pid, path, &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (r != 0) {
        close(out[0]);
        return 0;
    }
    FILE *f = fdopen(out[0], "r");
    char line[512];
    int found = 0;
    /* "box 1: socket DIR/box-PID-1.sock, loader 0547:2235" */
    if (f && fgets(line, sizeof line, f)) {
        char *start = strstr(line, "socket ");
        char *end = start ? strstr(start, ".sock,") : NULL;
        char *name = start ? strstr(start, "/box-") : NULL;
        if (start && end && name && name < end) {
            start += strlen("socket ");
            end += strlen(".sock");
            *end = '\0';
            if ((size_t)(end - start) < size) {
                strcpy(control_path, start);
                memcpy(control_path + (name - start) + 1, "ctl", 3);
                found = 1;
            }
        }
    }
    if (f) fclose(f); /* vendbox prints nothing more we need */
    return found;
}

static void stop_vendbox(void) {
    if (control_fd >= 0) close(control_fd);
    if (vendbox_pid > 0) {
        kill(vendbox_pid, SIGTERM);
        waitpid(vendbox_pid, NULL, 0);
    }
}

/* One request on the control socket.  Returns 1 for "ok" and copies the
 * data lines before it into `answer` (if given), 0 for an error line or a
 * broken connection. */
static int control(const char *request, char *answer, size_t size) {
    char line[1100];
    snprintf(line, sizeof line, "%s\n", request);
    if (send(control_fd, line, strlen(line), MSG_NOSIGNAL) != (ssize_t)strlen(line)) return 0;
    size_t used = 0;
    char buffer[16384];
    for (;;) {
        const ssize_t n = recv(control_fd, buffer + used, sizeof buffer - 1 - used, 0);
        if (n <= 0) return 0;
        used += (size_t)n;
        buffer[used] = '\0';
        /* The status line ends the response. */
        const char *last = used >= 2 ? buffer + used - 2 : buffer;
        while (last > buffer && last[-1] != '\n') --last;
        if (buffer[used - 1] == '\n' && strncmp(last, "ok\n", 3) == 0) {
            if (answer) {
                const size_t data = (size_t)(last - buffer);
                const size_t keep = data < size ? data : size - 1;
                memcpy(answer, buffer, keep);
                answer[keep] = '\0';
            }
            return 1;
        }
        if (buffer[used - 1] == '\n' && strncmp(last, "error: ", 7) == 0) {
            fprintf(stderr, "vend_cycle: the machine refused '%s': %s", request, last + 7);
            return 0;
        }
        if (used >= sizeof buffer - 1) return 0;
    }
}

static int connect_control(const char *path) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path) return 0;
    strcpy(addr.sun_path, path);
    control_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return control_fd >= 0 && connect(control_fd, (struct sockaddr *)&addr, sizeof addr) == 0;
}

/* Waits for `event` of family `message`, enabling devices as they come up. */
static int wait_event(uint32_t window, uint32_t message, uint32_t event) {
    WINDOW_MESSAGE m;
    while (WindowGetMessage(window, &m, STEP_TIMEOUT_MS)) {
        if (m.message == WM_READER_EVENT && m.wParam == READER_EV_IDENTIFIED) ReaderEnable(1);
        if (m.message == WM_ACCEPTOR_EVENT && m.wParam == ACCEPTOR_EV_READY) {
            const ACCEPTOR_ENABLE all = {0xFFFFu, 0xFFFFu};
            AcceptorEnable(&all);
        }
        if (m.message == message && m.wParam == event) return 1;
    }
    return 0;
}

/* Waits until the machine's state (JSON) holds `text`. */
static int wait_state(const char *text) {
    char state[16384];
    for (unsigned waited = 0; waited < STEP_TIMEOUT_MS; waited += 50) {
        if (control("state json", state, sizeof state) && strstr(state, text)) return 1;
        usleep(50 * 1000);
    }
    return 0;
}

static int run(uint32_t window) {
    MDB_MASTER_CONFIG config;
    memset(&config, 0, sizeof config);
    config.hWnd = window;
    config.nDevice = 0;
    config.nVMCFeatureLevel = 3;
    config.nMaxPrice = 0xFFFF;
    if (!ReaderCreate(&config) || !AcceptorCreate(&config)) return fail("starting the controller");
    if (!wait_event(window, WM_ACCEPTOR_EVENT, ACCEPTOR_EV_READY))
        return fail("the changer never came up");
    /* The changer takes coins once our enable has reached it. */
    if (!wait_state("\"coin_enable\":65535")) return fail("the changer was never enabled");
    if (!wait_state("\"state\":\"enabled\"")) return fail("the reader was never enabled");

    if (!control("changer coin 3", NULL, 0)) return 1;
    if (!wait_event(window, WM_ACCEPTOR_EVENT, ACCEPTOR_EV_FUNDS)) return fail("no coin came");
    uint32_t funds = 0;
    AcceptorFunds(&funds);
    printf("coin in: changer funds %u\n", (unsigned)funds);

    if (!control("cashless card 500", NULL, 0)) return 1;
    if (!wait_event(window, WM_READER_EVENT, READER_EV_BEGIN_SESSION))
        return fail("no session began");
    printf("card in: session begins\n");

    const READER_VEND vend = {150, 7};
    if (!ReaderVendRequest(&vend)) return fail("asking the vend");
    if (!wait_event(window, WM_READER_EVENT, READER_EV_VEND_APPROVED))
        return fail("the vend was not approved");
    printf("vend of 1.50 for item 7 approved\n");
    if (!ReaderVendStatus(1)) return fail("reporting the vend's success");
    if (!wait_event(window, WM_READER_EVENT, READER_EV_VEND_SUCCESS_DONE))
        return fail("the success was not taken");
    if (!ReaderSessionComplete()) return fail("ending the session");
    if (!wait_event(window, WM_READER_EVENT, READER_EV_END_SESSION))
        return fail("the session did not end");
    printf("session ended\n");

    /* What the reader itself recorded: one vend, item 7, 1.50, success. */
    if (!wait_state("vend item 7 price 150 success")) return fail("the reader saw no vend");
    printf("the simulated reader recorded the vend\n");
    return 0;
}

int main(int argc, char **argv) {
    const char *vendbox = argc > 1 ? argv[1] : "vendbox";
    char control_path[256];
    if (!start_vendbox(vendbox, control_path, sizeof control_path)) {
        fprintf(stderr, "vend_cycle: cannot start %s\n", vendbox);
        stop_vendbox();
        return 1;
    }
    if (!connect_control(control_path)) {
        fprintf(stderr, "vend_cycle: cannot connect to %s\n", control_path);
        stop_vendbox();
        return 1;
    }
    if (!DownloadTarget(0, 25)) {
        fail("loading the firmware");
        stop_vendbox();
        return 1;
    }
    uint32_t window = 0;
    if (!WindowCreate(&window)) {
        fail("creating the event window");
        stop_vendbox();
        return 1;
    }
    const int code = run(window);
    ReaderDestroy();
    AcceptorDestroy();
    WindowDestroy(window);
    stop_vendbox();
    if (code == 0) printf("vend cycle done\n");
    return code;
}
