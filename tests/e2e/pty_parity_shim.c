/* The test bed's shim for Wine's COM ports on pseudo-terminals, loaded with LD_PRELOAD into the
 * Wine process that runs the service (never part of the service): it lets a pty take a line with
 * parity at every open, as a real serial port does.
 *
 * A Linux pty drops PARENB from what it is given, and Debian's C library reads the line back
 * after tcsetattr and reports EINVAL when the terminal did not change although something else
 * was asked for. So the first open with parity takes (other flags change with it) and every
 * later one, which asks for parity again and nothing else, fails: Wine then fails SetCommState.
 * Here such a refusal on a pty counts as taken when the terminal holds everything that was
 * asked for but what a pty never keeps (the frame's size and parity). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

static int is_pty(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    return major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

int tcsetattr(int fd, int actions, const struct termios *wanted) {
    static int (*real)(int, int, const struct termios *);
    if (!real) real = (int (*)(int, int, const struct termios *))dlsym(RTLD_NEXT, "tcsetattr");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const int result = real(fd, actions, wanted);
    if (result == 0 || errno != EINVAL || !is_pty(fd)) return result;
    struct termios now;
    if (tcgetattr(fd, &now) != 0) {
        errno = EINVAL;
        return -1;
    }
    const tcflag_t never_kept = CSIZE | PARENB;
    if ((now.c_cflag & ~never_kept) == (wanted->c_cflag & ~never_kept) && now.c_iflag == wanted->c_iflag &&
        now.c_oflag == wanted->c_oflag && now.c_lflag == wanted->c_lflag &&
        cfgetospeed(&now) == cfgetospeed(wanted) && cfgetispeed(&now) == cfgetispeed(wanted))
        return 0;
    errno = EINVAL;
    return -1;
}
