// Holds a write lock on a file for a number of seconds, as apt and dpkg lock theirs (fcntl, not
// flock: the two kinds do not see each other on Linux). Prints "locked" once the lock is held.
//   hold_file_lock FILE SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: hold_file_lock FILE SECONDS\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_RDWR | O_CREAT, 0640);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLKW, &lock) != 0) {
        std::perror("fcntl");
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
    return 0;
}
