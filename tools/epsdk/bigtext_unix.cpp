#include "bigtext.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The run mapped again and again: large, so that a text of gigabytes needs a few thousand mappings only.
constexpr std::size_t kRunPages = 512;

class UnixMappedText final : public MappedText
{
public:
    UnixMappedText(char *pBase, std::size_t nLength) : pBase(pBase), nLength(nLength) {}
    ~UnixMappedText() override { munmap(pBase, nLength); }
    const char *data() const override { return pBase; }

private:
    char *pBase;
    std::size_t nLength;
};

} // namespace

std::shared_ptr<MappedText> mapRepeatedText(const std::string &head, const std::string &fill,
                                            const std::string &tail, std::size_t nSize, int &nError)
{
    const std::size_t nPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t nRun = nPage * kRunPages * fill.size();
    const std::size_t nRuns = (nSize + 1) / nRun + 1;
    const std::size_t nLength = nRuns * nRun;
    const int fd = memfd_create("epsdk-text", 0);
    if (fd < 0) {
        nError = errno;
        return nullptr;
    }
    // The body's first fill starts right after the head, so the run starts part-way into the fill.
    std::string run(nRun, '\0');
    for (std::size_t i = 0; i < nRun; ++i)
        run[i] = fill[(i + fill.size() - head.size() % fill.size()) % fill.size()];
    if (ftruncate(fd, static_cast<off_t>(nRun)) != 0 ||
        write(fd, run.data(), nRun) != static_cast<ssize_t>(nRun)) {
        nError = errno;
        close(fd);
        return nullptr;
    }
    void *pReserved = mmap(nullptr, nLength, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pReserved == MAP_FAILED) {
        nError = errno;
        close(fd);
        return nullptr;
    }
    char *pBase = static_cast<char *>(pReserved);
    // Private: the pages written below are copied, the run itself stays shared by every mapping.
    for (std::size_t nAt = 0; nAt < nLength; nAt += nRun) {
        if (mmap(pBase + nAt, nRun, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
            nError = errno;
            munmap(pBase, nLength);
            close(fd);
            return nullptr;
        }
    }
    close(fd);
    std::memcpy(pBase, head.data(), head.size());
    std::memcpy(pBase + nSize - tail.size(), tail.data(), tail.size());
    pBase[nSize] = '\0';
    return std::make_shared<UnixMappedText>(pBase, nLength);
}
