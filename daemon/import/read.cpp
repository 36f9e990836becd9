// The reading dispatch: each source kind to its reader.
#include "daemon/import/markdown.h"
#include "daemon/import/openclaw.h"
#include "daemon/import/records.h"
#include "daemon/import/scan.h"

namespace tarnwick::import {

std::string folder_label_for(const std::filesystem::path& path, ImportSourceKind kind) {
    switch (kind) {
    case ImportSourceKind::obsidian:
    case ImportSourceKind::notion:
    case ImportSourceKind::markdown:
    case ImportSourceKind::granola: return markdown::folder_label(path);
    default: return {};
    }
}

Result<ReadOutcome> read_source_into(const std::filesystem::path& path, ImportSourceKind kind, const ItemSink& sink) {
    switch (kind) {
    case ImportSourceKind::chatgpt:
    case ImportSourceKind::claude: {
        ScanContext ctx;
        ctx.sink = &sink;
        const bool gpt = kind == ImportSourceKind::chatgpt;
        TW_TRY(stream_conversations(path, gpt ? "a ChatGPT conversations.json" : "a Claude conversations.json",
                                    gpt ? read_chatgpt_conversation : read_claude_conversation, ctx));
        return ReadOutcome{{}, ctx.skipped};
    }
    case ImportSourceKind::openclaw: return openclaw::read_sessions(path, sink);
    case ImportSourceKind::hermes: return openclaw::read_hermes_sessions(path, sink);
    default: return markdown::read_notes(path, kind, sink);
    }
}

Result<ParsedImport> read_source(const std::filesystem::path& path, ImportSourceKind kind) {
    ParsedImport out;
    const ItemSink collect = [&out](ImportItem&& item) -> Result<void> {
        out.items.push_back(std::move(item));
        return {};
    };
    const auto read = TW_TRY(read_source_into(path, kind, collect));
    out.skipped = read.skipped;
    out.folder_label = folder_label_for(path, kind);
    return out;
}

}  // namespace tarnwick::import
