#include "gui/chat/model_stream.h"

#include <atomic>
#include <deque>
#include <exception>
#include <thread>

#include "base/mutex.h"

namespace tarnwick::gui::chat {

struct ModelStream::Shared {
    std::shared_ptr<Wakeup> wakeup;
    mutable Mutex m;
    std::deque<ChatModelEvent> items GUARDED_BY(m);
    std::atomic<bool> abandoned{false};

    void push(ChatModelEvent e) {
        {
            MutexLock l(m);
            items.push_back(std::move(e));
        }
        wakeup->wake();
    }
};

namespace {

// Reads the whole reply, item by item, until it ends or is abandoned.
void read_model_reply(const std::shared_ptr<ModelStream::Shared>& s, const llm::LlmProvider& provider,
                      llm::ChatRequest request) {
    try {
        llm::BoxedStream stream = provider.stream(std::move(request));
        while (!s->abandoned.load()) {
            std::optional<llm::StreamEvent> ev = stream->next();
            if (!ev) return s->push(model_event::End{});
            if (auto* t = std::get_if<llm::event::TextDelta>(&*ev)) {
                s->push(model_event::Text{std::move(t->text)});
            } else if (auto* c = std::get_if<llm::event::ToolCallDone>(&*ev)) {
                s->push(model_event::ToolCall{std::move(c->call)});
            } else if (auto* d = std::get_if<llm::event::Done>(&*ev)) {
                s->push(model_event::Usage{d->output_tokens});
                return s->push(model_event::End{});
            } else if (auto* e = std::get_if<llm::event::Error>(&*ev)) {
                return s->push(model_event::Error{std::move(e->message)});
            }
        }
    } catch (const std::exception& e) {
        s->push(model_event::Error{std::string("request failed: ") + e.what()});
    }
}

}  // namespace

ModelStream::ModelStream(Workers& workers, const llm::LlmProvider& provider, llm::ChatRequest request,
                         std::shared_ptr<Wakeup> wakeup)
    : shared_(std::make_shared<Shared>()) {
    shared_->wakeup = std::move(wakeup);
    // The reader owns what it uses (its copy of the provider shares the web
    // client's connections), so it may outlive this object after an abandon.
    // Its requests look at the abandon flag while they wait on the network,
    // so a Stop ends a reply whose server has gone quiet within about a
    // second instead of at the provider's time-out; its owner joins it when
    // the program ends.
    llm::LlmProvider reader_provider = provider;
    if (reader_provider.client)
        reader_provider.client = reader_provider.client->cancellable(
            [weak = std::weak_ptr<Shared>(shared_)] {
                auto s = weak.lock();
                return !s || s->abandoned.load();
            });
    const bool started = workers.spawn(
        "model stream",
        [s = shared_, provider = std::move(reader_provider), request = std::move(request)](std::stop_token st) mutable {
            // The program's end abandons the stream like its reader's end does.
            std::stop_callback on_stop(st, [s] { s->abandoned.store(true); });
            read_model_reply(s, provider, std::move(request));
        });
    if (!started) shared_->push(model_event::Error{"the program is shutting down"});
}

ModelStream::~ModelStream() { shared_->abandoned.store(true); }

bool ModelStream::ready() const {
    MutexLock l(shared_->m);
    return !shared_->items.empty();
}

std::optional<ChatModelEvent> ModelStream::take() {
    MutexLock l(shared_->m);
    if (shared_->items.empty()) return std::nullopt;
    ChatModelEvent e = std::move(shared_->items.front());
    shared_->items.pop_front();
    return e;
}

}  // namespace tarnwick::gui::chat
