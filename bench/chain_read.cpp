// Card reads one at a time through the module named by PYKCS11LIB, for bench/chain.py: each line on
// standard input starts one read, whose outcome and wall time go to standard output as
// "ok|failed <objects kept> <wall µs>".
//   chain_read kept    the service's read: the value of an object only when its label is kept
//   chain_read every   every object's value, as the read did before it asked the label first
#include <chrono>
#include <iostream>
#include <string>
#include <string_view>

#include "card/card_session.h"
#include "service/read_result.h"

int main(int argc, char** argv) {
    for (std::string line; std::getline(std::cin, line);) {
        const auto start = std::chrono::steady_clock::now();
        const quillane::CardRead read = quillane::readCard(quillane::readQuery());
        const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        std::cout << (read.failure ? "failed " : "ok ") << read.objects.size() << ' ' << wall.count() << std::endl;
    }
    return 0;
}
