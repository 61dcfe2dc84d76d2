#include "assets/model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/matrix_transform.hpp>

namespace kest {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The whole file, its size checked before anything is allocated. Opened without blocking and
// refused unless regular, so a path naming a pipe or a device cannot stall or flood the loader.
std::variant<std::vector<std::uint8_t>, std::string> read_model_file(const std::string& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno_text(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_text(errno);
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes)
        return "file is " + std::to_string(size) + " bytes, more than the " + std::to_string(max_bytes) + " accepted";
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_text(errno);
        }
        if (n == 0) break;  // shrank while being read
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace

bool is_glb_path(std::string_view path) {
    if (path.size() < 4) return false;
    const std::string_view tail = path.substr(path.size() - 4);
    constexpr std::string_view kExtension = ".glb";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kExtension[i]) return false;
    }
    return true;
}

std::variant<Model, std::string> load_model(const ModelIdentifier& identifier, const std::string& path,
                                            const ModelImportLimits& limits) {
    if (!is_glb_path(path)) return std::string(kUnrecognizedModelFormat);
    auto bytes = read_model_file(path, limits.max_file_bytes);
    if (auto* err = std::get_if<std::string>(&bytes)) return "Model '" + path + "': " + *err;
    auto model = import_glb(identifier, std::get<std::vector<std::uint8_t>>(bytes), limits);
    if (auto* err = std::get_if<std::string>(&model)) return "Model '" + path + "': " + *err;
    return model;
}

std::optional<std::size_t> Model::find_animation(std::string_view name) const {
    for (std::size_t i = 0; i < animations.size(); ++i)
        if (animations[i].name == name) return i;
    return std::nullopt;
}

glm::mat4 trs_matrix(const glm::vec3& translation, const glm::vec4& rotation, const glm::vec3& scale) {
    // glm's quaternion constructor takes w first; the stored order is x, y, z, w.
    const glm::quat q(rotation.w, rotation.x, rotation.y, rotation.z);
    return glm::translate(glm::mat4(1.0f), translation) * glm::mat4_cast(q) * glm::scale(glm::mat4(1.0f), scale);
}

}  // namespace kest
