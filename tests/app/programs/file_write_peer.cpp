// Writes a whole file with write_file_atomic as whoever runs it: "file_write_peer PATH TEXT".
// Exits 0 when the write counted, 1 when it did not, 2 on a usage error.
#include "app/file_write.h"

int main(int argc, char* argv[]) {
    if (argc != 3) return 2;
    return remote::write_file_atomic(argv[1], argv[2]) ? 0 : 1;
}
