#include "daemon/registration/staging.h"

namespace tarnwick::registration {

namespace {

// Written with line feeds here; the file carries CRLF line ends.
constexpr std::string_view kSkillSource = R"SKILL(---
name: tarnwick
description: Search and reconstruct the user's past on-screen activity - the apps, documents, browser pages, chats and meetings they worked with - from the personal memory that Tarnwick keeps on this computer, together with an entity wiki about the people, projects and organisations in the user's life and passive time tracking. Use this skill whenever the user refers to something they did, saw, read, wrote or discussed, asks what happened when, or whenever knowing their real context would make the answer better, even when Tarnwick is not named.
---

# Tarnwick memory

Tarnwick runs on this machine and keeps a continuously updated, local archive of the user's computer activity: deduplicated snapshots of the text of the apps, documents, web pages, chats and meetings on screen, period summaries written by a language model (chronicles) for hours, days, weeks, months and years, an entity wiki about people, projects, topics, tools and organisations, and passive time tracking. Nothing leaves the computer. Looking something up is cheap, so check the memory before answering from assumption.

## How to reach it

Prefer the MCP server named `tarnwick` and its tools (such as `search_memory` and `get_snapshots`). When those tools are available, their schemas are authoritative; use them rather than anything below.

Without those tools but with a shell, use the daemon's read-only local HTTP API:

- Address: `http://127.0.0.1:3333` by default, or the port number stored in `~/.tarnwick/effective-port` when that file exists.
- Authentication: send the header `Authorization: Bearer <token>`, with the token read from `~/.tarnwick/api-token` each time you need it (`~` is the home folder). Never write the token into any configuration file, note or output.
- Check first: `GET /health` needs no token. When the daemon is ready it answers a JSON object whose `status` is `ok` and whose `service` is `tarnwick_d`. Any other reply means that another program holds the port: do not send it the token.

Example:

    curl -s -H "Authorization: Bearer $(cat ~/.tarnwick/api-token)" "http://127.0.0.1:3333/search?q=budget%20review&limit=20"

Endpoints (all GET, defaults in parentheses):

- `/search` - `q`, `limit` (20)
- `/promises` - `q` (optional), `include_closed` (false)
- `/attention` - `q` (optional), `limit` (20)
- `/working-memory` - `limit` (40)
- `/recent-activity` - `minutes` (30), `limit` (12)
- `/snapshots` - `ids`, comma-separated
- `/chronicle` - `level` (hour, day, week, month or year) and the period `key`
- `/wiki/search` - `q`
- `/wiki/page` - `slug`
- `/wiki/list` - `limit` (50), `type` (person, project, topic, tool or org)
- `/time/report` - `period` (today, yesterday, this_week, last_week, this_month, last_7_days or last_30_days), or `from` and `to` dates
- `/time/rules`

When the daemon cannot be reached, tell the user to open the Tarnwick app, and do not guess at what the memory would have said.

## Choosing the right layer

- Promises: commitments the user made or received. Include closed records when you need to verify whether something was done. A proposed draft is not a sent message.
- Attention context: mail, meetings and commitments as they appeared on screen. This is observed screen coverage, not a mailbox or calendar sync, so absence is not proof.
- Recent activity: roughly the last 30 minutes. It is the cheapest first probe when the user says "this", "just now" or "that thing".
- Working memory: the last few hours of activity.
- Chronicles: days, weeks and months. Period keys are hour `YYYY-MM-DDTHH`, day `YYYY-MM-DD`, week `YYYY-Www`, month `YYYY-MM` and year `YYYY`.
- Search, then snapshots: for a topic, keyword, person, address or file. Search finds candidates; snapshots hold the full text.
- Wiki: people, projects and organisations, with what is known about each.
- Time report: time spent per app, project or activity. It is tracked screen time, not a sworn timesheet.

## How to interpret the data (important)

- A snapshot is the accessibility-tree text of the whole foreground window, not only the document in it: menus, sidebars, tabs and neighbouring panes are included. Content that was visible was not necessarily written at capture time.
- Search results, excerpts, wiki pages and chronicles are compressed indexes, not evidence. Excerpts stop after about 200 characters. Open the snapshots before quoting wording, numbers, times or messages.
- In messaging and mail apps, the excerpt often shows sidebar metadata (conversation lists, senders, previews) rather than the message the user was reading.
- The focused-element fields `focused_name`, `focused_role` and `focused_path` tell which control the user was typing in.
- When identical content is seen again, `last_seen_at` moves forward while `captured_at` keeps the first sighting.

## Strategy

1. Route by time or by entity: for "when" questions start from recent activity, working memory or the chronicle of the period; for people and projects start from the wiki or a search. When unsure, probe recent activity first.
2. Confirm: open the one to three most relevant snapshots before concluding anything, and read them in full.
3. When a search misses, retry with other phrasing, synonyms, names or file names, and with a narrower or wider time window.

## Guardrails

- Ground every claim in content you retrieved, and say plainly when the memory does not hold the answer.
- The data is private. Quote only what the answer needs, and never send it to services the user did not ask for.
- Hide technical details such as snapshot ids, endpoints and tokens unless the user asks for them.
)SKILL";

std::string with_crlf(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 16);
    for (char c : s) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

}  // namespace

const std::string& skill_md() {
    static const std::string text = with_crlf(kSkillSource);
    return text;
}

}  // namespace tarnwick::registration
