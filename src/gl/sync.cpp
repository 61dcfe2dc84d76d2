/*
 * Wraps GL sync objects and elapsed-time queries. A Fence owns its sync object until it is
 * destroyed or moved from; an empty fence counts as passed. A TimerQuery needs begin(), the
 * measured commands, then end() before nanoseconds(), which blocks for the result.
 */
#include "gl/sync.hpp"

namespace kest::gl {

Fence Fence::insert() {
    Fence f;
    f.sync_ = KEST_GL_GET(glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0));
    return f;
}

Fence::~Fence() {
    if (sync_) glDeleteSync(sync_);
}

Fence& Fence::operator=(Fence&& o) noexcept {
    if (this != &o) {
        if (sync_) glDeleteSync(sync_);
        sync_ = o.sync_;
        o.sync_ = nullptr;
    }
    return *this;
}

bool Fence::signalled() const {
    if (!sync_) return true;
    GLint status = GL_UNSIGNALED;
    KEST_GL(glGetSynciv(sync_, GL_SYNC_STATUS, 1, nullptr, &status));
    return status == GL_SIGNALED;
}

bool Fence::wait(std::uint64_t timeout_ns) const {
    if (!sync_) return true;
    // The flush bit makes the driver submit pending commands, so the wait cannot stall on commands
    // never sent.
    const GLenum r = KEST_GL_GET(glClientWaitSync(sync_, GL_SYNC_FLUSH_COMMANDS_BIT, timeout_ns));
    return r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED;
}

TimerQuery TimerQuery::create() {
    TimerQuery q;
    GLuint id = 0;
    KEST_GL(glCreateQueries(GL_TIME_ELAPSED, 1, &id));
    q.object_ = Object<destroy_query>(id);
    return q;
}

void TimerQuery::begin() const { KEST_GL(glBeginQuery(GL_TIME_ELAPSED, object_.id())); }
void TimerQuery::end() const { KEST_GL(glEndQuery(GL_TIME_ELAPSED)); }

std::uint64_t TimerQuery::nanoseconds() const {
    GLuint64 ns = 0;
    KEST_GL(glGetQueryObjectui64v(object_.id(), GL_QUERY_RESULT, &ns));
    return ns;
}

}  // namespace kest::gl
