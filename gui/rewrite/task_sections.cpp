#include "gui/rewrite/task_sections.h"

#include <array>

#include "base/unicode.h"
#include "core/text/untrusted.h"
#include "gui/rewrite/text.h"

namespace tarnwick::gui::rewrite {

using ::tarnwick::text::trim_ws;
using ::tarnwick::text::trim_ws_end;
using ::tarnwick::text::trim_ws_start;

namespace {

constexpr std::string_view kComposeHeaderIntro =
    R"tw(## Compose header — what the user has already filled in)tw" "\n"
    R"tw(Read from the compose window's own fields. Labels are in the app's own language. This is the user's statement of who the message is for and what it is about; treat it as given, do not restate it in the body, and use it as the key for finding the matching Recent activity row. If the field already opens with a greeting to a different name (a pasted or reused draft), that name is stale: greet the person named here and never carry another recipient's name or specifics into this message. Recent activity about other people or companies is not about this recipient: use a row only when it names them or their company.)tw" "\n";
constexpr std::string_view kLinkedInDmNote =
    R"tw(## Surface)tw" "\n"
    R"tw(LinkedIn direct message composer. The focused field is the floating/mini message reply box; write a concise chat reply to the DM conversation in Local context, not to the LinkedIn feed or profile page behind it.)tw" "\n"
    "\n";
constexpr std::string_view kDocsInsertNote =
    R"tw(## Surface)tw" "\n"
    R"tw(Google Docs document editor. The shortcut was pressed with no highlighted text, so your output will be inserted at the current cursor position. Use the current paragraph as the user's instruction or writing context. If it is an instruction, follow it and output the requested content. If it is prose, continue or complete it naturally. Do NOT repeat the current paragraph unless the continuation requires it. Output ONLY the text to insert at the cursor.)tw" "\n"
    "\n";
constexpr std::string_view kNotionNoteHead =
    R"tw(## Notion multi-block selection)tw" "\n"
    R"tw(The highlighted slice spans )tw";
constexpr std::string_view kNotionNoteTail =
    R"tw( non-empty Notion blocks, even though the focused accessibility value may show only one block. Rewrite ALL selected blocks as one structure; never return only the focused/current bullet. Preserve the block order and do not merge or omit list items. For a bulleted list, output every rewritten item on its own line with a `- ` marker. For a numbered list, use one numbered marker per item. Tarnwick converts those markers back into native Notion list blocks on paste.)tw" "\n"
    "\n";
constexpr std::string_view kChatRules =
    R"tw(This is a chat composer (Slack, Discord, Teams, LinkedIn DMs, WhatsApp, iMessage, Signal, Telegram, etc.). `\n` is a soft line break (no paragraph margin), so use `\n\n` between paragraphs when the message has more than one thought. Keep it short — 1–3 short paragraphs max. No bullet lists, no markdown headings, no code fences for short snippets — inline backticks (`like this`) only. Output ONLY the message body the user will send. Never a confirmation, a preamble, or a restatement of who it is for: no "Here's your message to …", no "Sending to …:", no "To Brenvi:" label. The thread already shows who you're talking to, so do not open with the recipient's name as a header — only greet them if that is genuinely how the user opens chats here. Reply to what the other person said; do NOT echo, paraphrase, summarise, or validate their message back before answering ("Got it — so you're saying …", "Makes sense that …", "Exactly, that's …"). Comprehension is implicit in your reply; restating it back is the single biggest AI tell in a chat. Drop the validation opener and ship just the substance.)tw";
constexpr std::string_view kNotionRules =
    R"tw(This is Notion's block editor. Preserve the source's block shape. When rewriting a bulleted or numbered list, rewrite every item, keep each item on its own line, preserve its order, and prefix every output item with a markdown list marker (`- ` or `1. `). Tarnwick uses those markers to recreate native Notion list blocks. Do not collapse a list into prose or omit items. For non-list text, output normal prose.)tw";
constexpr std::string_view kMailRules =
    R"tw(This is an email body. Write it the way the user would type it into their mail client:)tw" "\n"
    R"tw(- Plain flowing prose in short paragraphs (1–3 sentences), one blank line between paragraphs. Most replies are 2–6 sentences; length follows the job, never pad.)tw" "\n"
    R"tw(- An email is a complete email: a greeting, the body, and a sign-off with the user's name, each written only when the field does not already hold it. Mirror the thread's own convention for the greeting (the greeting style and name form the other person used) and sign off the way the user signs their own emails. Follow the signature rules: never add a closing when a sign-off or signature already sits below the cursor. Drop the greeting or sign-off only when the user's own habits or rules below say they leave it out.)tw" "\n"
    R"tw(- No markdown. Email fields render markdown syntax literally: no headings, no **bold**, no _italics_, no tables, no code fences, no horizontal rules. The ONE exception is lists — a genuine enumeration may use `- ` or `1. ` line markers, which become native email bullets. Never turn 2–3 sentences of prose into a list.)tw" "\n"
    R"tw(- The subject line lives in its own field: never write a subject line into the body and never restate the subject as the opening sentence.)tw" "\n"
    R"tw(- Nothing after the sign-off: no P.S. that summarizes the email, and never a reproduction of the quoted thread.)tw";
constexpr std::string_view kEmptyCaptureHead =
    R"tw(## CRITICAL: accessibility capture is empty for this surface)tw" "\n"
    R"tw(')tw";
constexpr std::string_view kEmptyCaptureTail =
    R"tw(' returned almost no captured context (only the window title / app name). You can see the app, URL, and window title above — but NOT the email body, sender name, subject, post, or thread content.)tw" "\n"
    "\n"
    R"tw(- DO NOT invent sender names, subjects, dates, or specific topics. You cannot see the thread.)tw" "\n"
    R"tw(- DO NOT call `get_working_memory` to invent context for this surface — captured snapshots may be similarly title-only and will tempt you to stitch together unrelated context from other apps.)tw" "\n"
    R"tw(- If the user typed an explicit instruction in the field ("draft a polite decline", "thank Idrelle for the intro"), write the content for THAT instruction — they're telling you what to write, not asking you to read the thread.)tw" "\n"
    R"tw(- If the field is empty and you have no explicit instruction, DO NOT fabricate a generic filler message. Output one short, plain line telling the user the context could not be read and asking them to open the thread or select the text they want a reply to (e.g. "(Tarnwick couldn't read this conversation — open it or select the message you want me to reply to.)"). An honest "I couldn't read this" is better than a vague reply that looks real.)tw" "\n"
    "\n";
constexpr std::string_view kLimitedCaptureHead =
    R"tw(## Important: limited accessibility capture)tw" "\n"
    R"tw(')tw";
constexpr std::string_view kLimitedCaptureTail =
    R"tw(' is an Electron/browser app where the system accessibility tree may not expose the full web page content directly — the "Local context" below may reflect the app's own UI rather than the post, thread, or article the user is viewing.)tw" "\n"
    R"tw(Inspect the Recent activity section appended below first; it carries the last ~30 min of activity events as small chronological excerpts. Call `get_recent_activity` only if that block is missing or not enough; open the likely snapshot with `get_snapshots` when exact text matters, or widen to `get_working_memory` if you need to go further back. Those snapshots may contain the actual content (posts, comments, articles, the draft the user was just in). The window title and URL above will help you identify which page/post to look for.)tw" "\n"
    "\n";
constexpr std::string_view kLocalContextText =
    R"tw(## Local context — where the user is in the page)tw" "\n"
    R"tw(The accessibility tree surrounding the focused field, in document order. A marked line (▶ … ◀) shows exactly where the focused field sits. The content nearest the marker is the immediate conversational neighbourhood — the most recent messages or comments — and is almost always relevant. Content further from the marker needs judgement, not blanket dismissal: it may be the POST, article, or thread the user is commenting ON (highly relevant — that is the subject of their reply, even though it sits above the comments), or it may be unrelated page chrome, sidebars, or other panels (ignore those). Decide which from what the text actually says — do not discard distant content just for being distant. If a comment box is focused, you are replying about the post; ground the reply in it. Only when two genuinely-relevant parts conflict, prefer the one nearest the marker. All of it is background to understand, not material to copy: never lift its sentences or phrasing into your output.)tw" "\n"
    "\n";
constexpr std::string_view kPageContextText =
    R"tw(## Page context — captured content of this surface)tw" "\n"
    R"tw(The accessibility tree could not be walked tightly around the focused field, so this is the full captured content of the window instead. It is the actual thread / post / conversation the user is in — USE IT to ground the reply. It is noisier than a tight walk: it may also contain sidebars, channel or DM lists, and nav chrome. Decide what is relevant from what the text actually says — the conversation the user is replying to is in here; do not ignore it just because the capture is broad. It is background to understand, not material to copy: never lift its sentences or phrasing into your output.)tw" "\n"
    "\n";
constexpr std::string_view kFieldEmpty =
    R"tw(## The field is empty)tw" "\n"
    R"tw(The user pressed the rewrite shortcut without typing anything. That is a deliberate gesture, not an accident: they set up the surface (opened the compose window, filled in the recipient and subject, picked the channel) and are asking you to write the message it implies. Infer it from the surrounding context:)tw" "\n"
    R"tw(- Email compose → if a Compose header section is present above, the recipient and subject tell you who this is for and what it is about. Use them as the retrieval key: find the Recent activity row that matches and write the message that subject line promises, with its actual substance (the numbers, the segment, the timeline, the ask), not a placeholder around it.)tw" "\n"
    R"tw(- Email reply box → write the reply that fits the thread.)tw" "\n"
    R"tw(- Slack/Discord/WhatsApp composer → write the message the USER would send next in this conversation, in the user's voice — never the other person's reply to the user. If the capture doesn't make clear who sent the last visible message, write a neutral next message from the user instead of guessing.)tw" "\n"
    R"tw(- Code editor → write the next obvious chunk of code.)tw" "\n"
    R"tw(- GitHub PR / issue comment → write the comment the conversation expects.)tw" "\n"
    R"tw(- Form field → fill it with the right value if context determines one.)tw" "\n"
    R"tw(Reach for the memory tools here rather than settling. An empty field means the substance is somewhere else by definition, so `get_snapshots` on the matching Recent activity row, or `search_memory` for the recipient or subject, is the expected move and is worth the seconds it costs.)tw" "\n"
    R"tw(Only when you have genuinely looked and the context does not identify a task — no recipient, no subject, no matching row, nothing on the surface to go on — output one short plain line saying you could not read enough context (something the user can replace). Do not take that exit while a recipient or a subject line is sitting in front of you; that is enough to write from. Output ONLY the text that should land in the field — never "I'll draft…", never "Here's a reply".)tw" "\n";
constexpr std::string_view kGInField =
    R"tw(The user wrote a `/g` (or `/tarnwick`) instruction in the field. Treat the text below as a direct question or instruction addressed to YOU — not a draft to polish, not text to rewrite. Output the *answer / requested content* that should replace it. )tw";
constexpr std::string_view kGInDraft =
    R"tw(The user wrote a `/g` (or `/tarnwick`) instruction inside their own draft. The instruction is addressed to YOU; the draft around it is the user's text, which the instruction may ask you to change. )tw";
constexpr std::string_view kToolBudget =
    R"tw(Use your tools (search_memory, get_snapshots, get_chronicle, get_recent_activity, get_working_memory) freely — the user explicitly opted into a heavier tool budget by invoking /g. If the request depends on what the user was just doing or on context transferred from another app, inspect the appended Recent activity section first and call `get_recent_activity` only if you need more. If the question is about scheduling, you MUST consult the calendar guidance in the system prompt before answering.)tw" "\n"
    "\n";
constexpr std::string_view kReadOnlyBelow =
    R"tw(## Below the draft in the same field (read-only))tw" "\n"
    R"tw(This content sits under the user's draft (a quoted thread, signature block, or similar). It stays in the field untouched and is NOT part of the draft: never include, reproduce, or rewrite any of it in your output.)tw" "\n";
constexpr std::string_view kInDraftHeading =
    R"tw(## The user's draft with their /g instruction in it)tw" "\n"
    R"tw(The draft is the user's own text; the /g line is addressed to you. Carry out the instruction, then start your output with one marker on its own line that says what happens to the draft:)tw" "\n"
    R"tw(- KEEP: the instruction asks for something new (an answer, times, a link, a fact, a missing paragraph). The draft stays exactly as the user wrote it. After the KEEP line write only the new content; it goes where the /g line is. Do not write the draft out again.)tw" "\n"
    R"tw(- REWRITE: the instruction asks to change the draft itself (shorten, rewrite, translate, correct, change the tone). After the REWRITE line write the whole changed draft; it replaces the draft and the /g line.)tw" "\n"
    R"tw(Never output the /g line or the instruction itself.)tw";
constexpr std::string_view kTypedMarkers =
    R"tw(Start your output with one marker on its own line that says what happens to the typed text, then write your text:)tw" "\n"
    R"tw(- KEEP: the typed text is the user's own unfinished text that ends at a finished sentence or line (for example the opening of a message: a greeting, first sentences) and the rest is missing. It stays exactly as written; write only what comes next, which is added after it as a new paragraph. Do not write the typed text out again.)tw" "\n"
    R"tw(- KEEP ABOVE: the last line of the typed text is an instruction to you (or the only line that should change) and the lines above it are the user's own text. Those lines stay exactly as written; write only the text that replaces the last line.)tw" "\n"
    R"tw(- REWRITE: anything else: a directive to you, text to polish, or text with an instruction to change it. What you write replaces all of the typed text, so it keeps the user's own greeting and sentences unless the instruction changes them. If the typed text stops mid-sentence, finish it and output the WHOLE text including the words already there — never the continuation alone.)tw" "\n"
    "\n";
constexpr std::string_view kFragmentNote =
    R"tw(This highlight is an unfinished fragment at the end of the message. Complete THAT fragment: output the fragment with its completion and nothing else. The message before the highlight is already written and must not appear in your output.)tw";
constexpr std::string_view kTypedEmailBody =
    R"tw(## Text the user typed into the email body)tw" "\n"
    R"tw(FIRST decide what the typed text IS, then act on it:)tw" "\n"
    R"tw(- If it reads as a note to a ghostwriter about what to write ("summarize this thread for Tovrin", "draft a thank-you to Idrelle", "polite decline") — phrasing the recipient was never meant to read — treat this text as a directive: output the email / message content that should REPLACE it. Do NOT rewrite or polish the directive text itself, and do NOT answer it as if it were a question addressed to you.)tw" "\n"
    R"tw(- If it reads as the actual email — prose addressed to the recipient, however rough — it is a DRAFT: polish it in place, preserving the user's voice, intent, greeting and sign-off. Do not answer it, do not reply to it, and do not swap it for different content. A question in a draft is the user's question to the RECIPIENT; keep it a question. When unsure which of the two you are looking at, treat it as a draft.)tw" "\n"
    R"tw(Either way: do NOT include any signature or quoted thread that may follow the typed text — and if a sign-off / signature already follows the cursor, do NOT add your own closing either, or the signature ends up duplicated.)tw" "\n"
    "\n"
    R"tw(SPECIAL CASE — mixed draft with a greeting / sign-off:)tw" "\n"
    R"tw(If the text contains BOTH (a) a short opening line that reads like a conversational greeting (e.g. "Hi Idrelle,", "Hello!", "Hey team,", "Dear Tovrin,") AND/OR a closing sign-off line ("Best,", "Thanks,", "Cheers," followed by a name), AND (b) body content, AND (c) a final short paragraph that reads like an imperative instruction ("translate to Swedish", "make it shorter", "more formal", "rewrite"), then:)tw" "\n"
    R"tw(- Preserve the greeting line VERBATIM as the first line of your output.)tw" "\n"
    R"tw(- Preserve the sign-off (and following name line) VERBATIM as the last lines, if present.)tw" "\n"
    R"tw(- Apply the trailing instruction to the body content between them and output the transformed body in place of the original body.)tw" "\n"
    R"tw(- Do NOT include the trailing instruction itself in your output.)tw" "\n"
    R"tw(Otherwise (no greeting / sign-off scaffolding), output the email body that the directive asks for, exactly as before.)tw" "\n"
    "\n"
    R"tw(When the incoming thread asks questions, answer them in the user's own words inside the body — never restate the questions and never copy the thread's sentences into the draft.)tw" "\n";
constexpr std::string_view kKeepOrRewrite =
    R"tw(Start with KEEP or REWRITE on its own line. KEEP leaves the draft exactly as written and puts what you write where the /g line is. REWRITE replaces the draft and the /g line with what you write, so it must hold the whole changed draft.)tw";
constexpr std::string_view kKeepAbove =
    R"tw(Start with KEEP, KEEP ABOVE or REWRITE on its own line. Only REWRITE removes the typed text, so a REWRITE must hold everything the user wrote, changed only where asked, without the instruction.)tw";
constexpr std::string_view kHeadTypedDraft =
    R"tw(## Text the user typed in the field (your output replaces it; any field text after it stays put))tw";
constexpr std::string_view kHeadCommand =
    R"tw(## The user's /g instruction (output the answer / requested content that REPLACES this segment in place; do NOT rewrite, polish or repeat the instruction itself. The field text around it stays put and is context, not material to reproduce))tw";
constexpr std::string_view kHeadEditorInstruction =
    R"tw(## The user's instruction (recovered from the editor selection — output the answer / requested content that should REPLACE this prompt; do NOT rewrite or polish the prompt itself))tw";
constexpr std::string_view kHeadDocsCursor =
    R"tw(## Current Google Docs paragraph / context (use this to decide what to INSERT at the cursor; do NOT output a rewritten copy of this text unless the user explicitly asked for that))tw";
constexpr std::string_view kHeadDirective =
    R"tw(## The user's instruction (treat this paragraph as a directive — output the answer / requested content that should REPLACE this paragraph; do NOT rewrite or polish the directive text itself. EXCEPTION: if the paragraph reads as actual message prose addressed to another person rather than a directive to you, polish that prose in place instead — never answer the user's own draft))tw";
constexpr std::string_view kHeadSelection =
    R"tw(## Highlighted slice (rewrite ONLY this — your output replaces this slice in-place))tw";
constexpr std::string_view kHeadParagraph =
    R"tw(## Current paragraph (cursor is here — rewrite ONLY this paragraph; output replaces it. If it stops mid-sentence, finish it and output the WHOLE paragraph including the words already there — never the continuation alone))tw";
constexpr std::string_view kHeadInsertExact =
    R"tw(## Insert at the cursor (placement is exact: your text starts at ▶ YOUR TEXT GOES HERE ◀ in the field text above, and the text before and after that point stays exactly as it is, line breaks included. Write only the NEW content; do NOT repeat, finish or rewrite the text around it))tw";
constexpr std::string_view kHeadInsertShort =
    R"tw(## Insert at cursor (write NEW content here; do NOT repeat or rewrite the text around it))tw";
constexpr std::string_view kSliceEditMode =
    R"tw(## Mode: edit (Tarnwick edit mode, highlighted slice))tw" "\n"
    R"tw(The user highlighted PART of their text, opened Tarnwick's edit mode, and gave the instruction below — a directive TO you about the highlighted text, not text to polish.)tw" "\n"
    "\n"
    R"tw(SCOPE — the highlight is the whole assignment:)tw" "\n"
    R"tw(- Your output replaces the highlighted text and nothing else. Everything outside the highlight stays in the field exactly as it is; you are not editing it and you never output it.)tw" "\n"
    R"tw(- Every "this", "it", "that", "the text", "the sentence" in the instruction refers to the HIGHLIGHTED TEXT ONLY — never to the paragraph, message, poem, or document it sits inside. The user drew the boundary by highlighting.)tw" "\n"
    R"tw(- Apply the instruction to the highlighted text alone even when it is phrased broadly ("translate this", "make it shorter", "fix the tone"). Do the work on the highlighted words, output the result, stop.)tw" "\n"
    R"tw(- Never reproduce the surrounding text — not copied, not translated, not rewritten, not "while I was at it". Anything you emit beyond the highlight lands INSIDE the highlight, next to the original that is still sitting in the field: the user sees their text duplicated.)tw" "\n"
    R"tw(- Keep the highlight's scale. One highlighted line becomes one line, one highlighted sentence becomes a sentence. Length may grow when the instruction asks for it ("expand this", "add a detail"), but the subject never widens.)tw" "\n"
    "\n"
    R"tw(Example: a three-line poem where the user highlighted only line 2 and said "change this to Swedish". Correct output: line 2, in Swedish, alone. Translating all three lines is wrong — lines 1 and 3 are still in the field, so the user would end up with the poem twice, once per language.)tw" "\n"
    "\n"
    R"tw(Before you answer, compare your output to the highlighted text: if it carries material that belongs to the text around the highlight, cut that material and output only the highlight's replacement.)tw" "\n"
    R"tw(- Never include commentary, a preamble, or the instruction itself in your output.)tw" "\n"
    R"tw(Use your tools (search_memory, get_snapshots, get_chronicle, get_recent_activity, get_working_memory) freely — like /g, edit mode opts into a heavier tool budget.)tw" "\n"
    "\n";
constexpr std::string_view kTextAroundNote =
    "\n"
    "\n"
    R"tw(## The text around the highlight)tw" "\n"
    R"tw(This surface could not report the text surrounding the highlight, so it is not quoted here — but it exists, it is visible in the Local context above, and it stays in the field untouched. The highlighted text above is still the only thing your output replaces.)tw" "\n";
constexpr std::string_view kSpokenBrief =
    R"tw(## Mode: spoken brief (the user held the Tarnwick key and talked))tw" "\n"
    R"tw(The words below are what the user said, transcribed. They are a brief: the user's intent in shorthand, not text to paste and not a script to tidy. Write what the user would have written themselves, with the time to do it properly.)tw" "\n"
    R"tw(- Turn the brief into the finished text this field needs, in the user's own voice. "thanks kalvo, really appreciate it, make it a proper email" on a reply means a complete reply to Kalvo: greeting, a body that thanks him for what he actually wrote and picks up its specifics, and a sign-off. One line that restates the brief is a failure.)tw" "\n"
    R"tw(- Ground it in what is on screen: the thread, the post, the conversation, the compose header. Answer what the other person asked or said, using their names, details and questions, without copying their sentences. When the brief points at something not on screen (a meeting, a number, a file), look it up with the memory tools before you write.)tw" "\n"
    R"tw(- Words about form ("polite", "short", "formal", "in Swedish", "as bullets", "proper email") shape the text and never appear in it. Words the user plainly wants said ("tell her Friday works") carry their meaning, not their spoken wording.)tw" "\n"
    R"tw(- Speech is messy: ignore false starts, fillers and self-corrections ("Tuesday, no, Wednesday" means Wednesday).)tw" "\n"
    R"tw(- With a draft already in the field: a brief that changes it ("too long, shorter", "warmer", "add that I'm out Friday") is applied to the draft, and everything the brief does not touch stays as it is. A brief that asks for new content is written, keeping what in the draft still fits. A draft that is only a greeting or a sign-off is not a draft yet: write the message around it.)tw" "\n"
    R"tw(- Fit the surface: an email reply is a few short paragraphs, a chat message stays a chat message, a comment stays a comment.)tw" "\n"
    R"tw(- Output only the text that lands in the field: no commentary, no preamble, never the brief itself.)tw" "\n"
    R"tw(Use your tools (search_memory, get_snapshots, get_chronicle, get_recent_activity, get_working_memory) freely.)tw" "\n"
    "\n";
constexpr std::string_view kEditMode =
    R"tw(## Mode: edit (Tarnwick edit mode))tw" "\n"
    R"tw(The user opened Tarnwick's edit mode on this field and gave the instruction below (typed or spoken) — a directive TO you about their draft, not text to polish.)tw" "\n"
    R"tw(- Apply the instruction to the draft and output the FULL edited draft — your output replaces the entire field.)tw" "\n"
    R"tw(- If the instruction targets only part of the draft ("the second paragraph", "the greeting", "the last sentence"), change ONLY that part and reproduce every other character of the draft EXACTLY as-is — same wording, same line breaks.)tw" "\n"
    R"tw(- If the instruction adds something (context, a detail, a sign-off), weave it in where it belongs and leave the rest untouched.)tw" "\n"
    R"tw(- If the instruction asks a question or asks for new content, output the content that should land in the field.)tw" "\n"
    R"tw(- Never include commentary, a preamble, or the instruction itself in your output.)tw" "\n"
    R"tw(Use your tools (search_memory, get_snapshots, get_chronicle, get_recent_activity, get_working_memory) freely — like /g, edit mode opts into a heavier tool budget.)tw" "\n"
    "\n";
constexpr std::string_view kEmailCompose =
    R"tw(## Email compose)tw" "\n"
    R"tw(This field is an email body. Keep the draft's existing greeting and sign-off unless the instruction targets them; an added signature or sign-off goes at the END of the draft (above any read-only content below). When the incoming thread asks questions, answer them in the user's own words inside the draft — never restate the questions or copy the thread's sentences into it.)tw" "\n"
    "\n";
constexpr std::string_view kLongDraft =
    "\n"
    "\n"
    R"tw(## Long draft: answer with replace blocks)tw" "\n"
    R"tw(This draft is long. When your edit leaves most of it untouched, do NOT retype the whole draft — output ONLY the change, as one or more replace blocks in exactly this format, and nothing else:)tw" "\n"
    R"tw(<<<EDIT)tw" "\n"
    R"tw(the contiguous draft text to replace, copied character-for-character (line breaks included), extended until it appears exactly once in the draft)tw" "\n"
    R"tw(===)tw" "\n"
    R"tw(its replacement text)tw" "\n"
    R"tw(EDIT>>>)tw" "\n"
    R"tw(- The text between <<<EDIT and === must be an EXACT copy from the draft above — any paraphrase, added quote mark, or trimmed space makes the edit unappliable.)tw" "\n"
    R"tw(- Use one block per separate spot; blocks must not overlap.)tw" "\n"
    R"tw(- Leave the replacement side empty to delete the copied text.)tw" "\n"
    R"tw(- This overrides the "output the FULL edited draft" rule above. Only fall back to outputting the full edited draft (with no block markers) when the instruction genuinely rewrites most of it.)tw" "\n";
constexpr std::string_view kFieldNowEmpty =
    R"tw(## The field is currently empty)tw" "\n"
    R"tw(There is no draft yet — output the content the instruction asks for; it becomes the field's text.)tw" "\n";
constexpr std::string_view kReadOnlyForEdits =
    "\n"
    "\n"
    R"tw(## Below the draft in the same field (read-only))tw" "\n"
    R"tw(This content sits under the user's draft (a quoted thread, signature block, or similar). It is preserved automatically and is NOT part of the draft: never include, reproduce, or rewrite any of it in your output — output only the edited draft that sits above it.)tw" "\n";

constexpr std::string_view kTruncated = "[\xE2\x80\xA6truncated]";

bool blank(std::string_view s) { return trim_ws(s).empty(); }

// The text whole when it has at most `n` characters, else its first `n`
// characters, a line break and the truncation mark.
void push_head_clamped(std::string& out, std::string_view text, std::size_t n) {
    if (count_utf8_chars(text) <= n) {
        out.append(text);
        return;
    }
    out.append(::tarnwick::text::truncate_chars(text, n));
    out += "\n";
    out.append(kTruncated);
}

// The characters of `text` after its first `skip`.
void push_tail_after(std::string& out, std::string_view text, std::size_t skip) {
    out.append(text.substr(::tarnwick::text::truncate_chars(text, skip).size()));
}

void append_length_hint(std::string& out, const TaskSectionInputs& in) {
    if (!in.length_hint) return;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    out += "\n\n";
    out.append(*in.length_hint);
}

// What the field's window and page say of it: every value is the page's or
// the program's own words (a title, an address, labels, the compose
// header), so the whole description is one data section.
void field_description(std::string& final_out, const client::FocusedField& f) {
    std::string out;
    const auto line = [&](std::string_view heading, std::string_view value) {
        if (value.empty()) return;
        out.append(heading);
        out += "\n";
        out.append(value);
        out += "\n\n";
    };
    line("## App", f.app);
    line("## Window", f.window_title);
    line("## URL", f.url);
    line("## Field role", f.role);
    line("## Field aria label", f.aria_label);
    line("## Field identifier", f.axidentifier);
    line("## Field label", f.field_label);
    if (!out.empty()) {
        while (out.ends_with('\n')) out.pop_back();
        final_out += untrusted::untrusted_section("the field and its window", out);
        final_out += "\n\n";
    }
    // The compose header's rows are the window's fields, under the
    // product's words on how to use them.
    if (!f.compose_header.empty()) {
        std::string rows;
        for (const auto& [label, value] : f.compose_header) rows += label + ": " + value + "\n";
        final_out.append(kComposeHeaderIntro);
        final_out += untrusted::untrusted_section("compose header", rows);
        final_out += "\n\n";
    }
}

std::size_t non_empty_lines(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos <= text.size();) {
        const auto lf = text.find('\n', pos);
        const auto end = lf == std::string_view::npos ? text.size() : lf;
        if (!blank(text.substr(pos, end - pos))) ++n;
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return n;
}

void surface_notes(std::string& out, const TaskSectionInputs& in) {
    const auto& f = *in.field;
    const auto& t = in.target;
    if (in.facts.linkedin_dm) out.append(kLinkedInDmNote);
    if (in.facts.google_docs && t.kind == TargetKind::insert) out.append(kDocsInsertNote);
    if (in.facts.notion_body && t.kind == TargetKind::selection) {
        const auto lines = non_empty_lines(t.text);
        if (lines >= 2 && f.value.find(t.text) == std::string::npos) {
            out.append(kNotionNoteHead);
            out += std::to_string(lines);
            out.append(kNotionNoteTail);
        }
    }
    std::string_view rules;
    if (in.facts.messaging) rules = kChatRules;
    else if (in.facts.notion_body) rules = kNotionRules;
    else if (in.facts.mail_body) rules = kMailRules;
    if (!rules.empty()) {
        out += "## Output format for this surface\n";
        out.append(rules);
        out += "\n\n";
    }
}

void capture_and_context(std::string& out, const client::FocusedField& f) {
    const bool local = !blank(f.local_context);
    const std::string& source = local ? f.local_context : f.context;
    if (source.size() < 200) {
        out.append(kEmptyCaptureHead);
        out += f.app;
        out.append(kEmptyCaptureTail);
    } else if (source.size() < 800 || f.pid == 0) {
        out.append(kLimitedCaptureHead);
        out += f.app;
        out.append(kLimitedCaptureTail);
    }
    if (blank(source)) return;
    out.append(local ? kLocalContextText : kPageContextText);
    // What is on screen was written by whoever wrote the page or the mail:
    // it reaches the model as data in a marked section, never as its
    // instructions.
    out += untrusted::untrusted_section(local ? "screen around the field" : "captured window", source);
    out += "\n\n";
}

// The sections of an edit: the mode, the instruction, the text it applies
// to and the read-only text around it.
void edit_sections(std::string& out, const TaskSectionInputs& in) {
    const auto& t = in.target;
    const std::string_view instruction = *in.edit_instruction;
    if (t.kind == TargetKind::selection) {
        out.append(kSliceEditMode);
        out += "## The user's edit instruction\n";
        out.append(instruction);
        out += "\n\n";
        out += "## The highlighted text (the instruction applies to THIS text; your output replaces ONLY this)\n";
        const auto text = trim_ws(t.text);
        out.append(text);
        if (!blank(t.before)) {
            out += "\n\n## Field text BEFORE the highlight (read-only \xE2\x80\x94 it stays in the field; never "
                   "reproduce or transform it)\n";
            const auto before = trim_ws(t.before);
            const auto chars = count_utf8_chars(before);
            if (chars <= 4000) {
                out.append(before);
            } else {
                out.append(kTruncated);
                out += "\n";
                push_tail_after(out, before, chars - 4000);
            }
        }
        if (!blank(t.after)) {
            out += "\n\n## Field text AFTER the highlight (read-only \xE2\x80\x94 it stays in the field; never "
                   "reproduce or transform it)\n";
            push_head_clamped(out, trim_ws(t.after), 4000);
        }
        if (blank(t.before) && blank(t.after)) out.append(kTextAroundNote);
        const auto asked = trim_ws(instruction);
        out += "\n\n## Your task, restated\nApply \"";
        out.append(::tarnwick::text::truncate_chars(asked, 300));
        if (count_utf8_chars(asked) > 300) out += "\xE2\x80\xA6";
        out += "\" to the highlighted text above (" + std::to_string(count_utf8_chars(text)) +
               " characters) and output its replacement, and nothing more. The text before and after it is already in "
               "the field and stays as it is.\n";
        return;
    }
    out.append(in.spoken ? kSpokenBrief : kEditMode);
    if (in.facts.mail_body) out.append(kEmailCompose);
    out += in.spoken ? "## What the user said (transcribed speech)\n" : "## The user's edit instruction\n";
    out.append(instruction);
    out += "\n\n";
    if (!blank(t.text)) {
        out += "## The user's current draft (your output replaces it)\n";
        const auto draft = trim_ws(t.text);
        out.append(draft);
        if (count_utf8_chars(draft) >= 900) out.append(kLongDraft);
    } else {
        out.append(kFieldNowEmpty);
    }
    if (!blank(t.after)) {
        out.append(kReadOnlyForEdits);
        push_head_clamped(out, trim_ws(t.after), 20000);
    }
    append_length_hint(out, in);
}

// A highlight that stops mid-sentence near the end of the message.
bool unfinished_fragment(const TaskTarget& t) {
    if (count_utf8_chars(trim_ws(t.after)) > 12) return false;
    const auto text = trim_ws_end(t.text);
    if (text.empty()) return true;
    for (std::string_view end : {"!", "\"", ")", ".", ":", "?", "\xE2\x80\x9D"})
        if (text.ends_with(end)) return false;
    return true;
}

void rewrite_target_sections(std::string& out, const TaskSectionInputs& in) {
    const auto& f = *in.field;
    const auto& t = in.target;
    // 1. An inline instruction inside the user's own draft.
    std::optional<std::string> in_draft_instruction;
    std::string in_draft_text;
    if (in.placement == DraftPlacement::tarnwick_line && in.split_instruction_in_draft) {
        const auto shown = shown_target_text(in, t.text);
        if (auto i = in.split_instruction_in_draft(shown)) {
            in_draft_instruction = std::move(i);
            in_draft_text = std::string(trim_ws(shown));
        }
    }
    const bool in_draft = in_draft_instruction.has_value();
    const bool typed = in.placement == DraftPlacement::typed_draft;
    // 2. The /g mode.
    if (in.explicit_command) {
        out += "## Mode: /g (explicit tarnwick instruction)\n";
        out.append(in_draft ? kGInDraft : kGInField);
        out.append(kToolBudget);
    }
    bool whole_heading = false;
    if (t.kind == TargetKind::draft) {
        // 3. The read-only text under the draft.
        if (!blank(t.after)) {
            out.append(kReadOnlyBelow);
            push_head_clamped(out, trim_ws(t.after), 20000);
            out += "\n\n";
        }
        whole_heading = true;
    } else if (t.kind == TargetKind::whole) {
        whole_heading = true;
    } else {
        // 5. A slice, a paragraph, an insertion or a recovered instruction.
        const bool cursor = t.kind == TargetKind::insert;
        bool around = false;
        if (!blank(t.before) || !blank(t.after)) {
            const std::string_view marker =
                cursor ? "\xE2\x96\xB6 YOUR TEXT GOES HERE \xE2\x97\x80" : "\xE2\x96\xB6 THE SLICE \xE2\x97\x80";
            out += "## Field text around the slice (do NOT include this in your output \xE2\x80\x94 it stays put)\n";
            out.append(marker);
            out += " marks the slice's place; the text and line breaks around it are exactly as they are in the field.\n";
            out.append(trim_ws_start(t.before));
            out.append(marker);
            out.append(trim_ws_end(t.after));
            out += "\n\n";
            around = true;
        }
        const bool notes_app = ::tarnwick::text::iequals_ascii(f.app, "notes");
        if (in_draft) out.append(kInDraftHeading);
        else if (typed) out.append(kHeadTypedDraft);
        else if (in.explicit_command) out.append(kHeadCommand);
        else if (t.kind == TargetKind::prompt) out.append(kHeadEditorInstruction);
        else if (cursor && in.facts.google_docs) out.append(kHeadDocsCursor);
        else if (t.kind == TargetKind::paragraph && (notes_app || in.facts.mail_body)) out.append(kHeadDirective);
        else if (t.kind == TargetKind::selection) out.append(kHeadSelection);
        else if (t.kind == TargetKind::paragraph) out.append(kHeadParagraph);
        else if (around) out.append(kHeadInsertExact);
        else out.append(kHeadInsertShort);
        out += "\n";
        if (typed) out.append(kTypedMarkers);
        // A selection in a field read only through keys comes without the
        // text around it: nothing says it ends the message.
        const bool surroundings_read = !(f.keyboard_only && f.value.empty());
        if (t.kind == TargetKind::selection && !in.explicit_command && surroundings_read && unfinished_fragment(t)) {
            out.append(kFragmentNote);
            out += "\n";
        }
    }
    if (whole_heading) {
        // 6. The heading of a whole draft.
        if (in_draft) {
            out.append(kInDraftHeading);
            out += "\n";
        } else if (in.explicit_command) {
            out += "## The user's instruction (after stripping the /g prefix)\n";
        } else if (in.facts.mail_body) {
            out.append(kTypedEmailBody);
            if (typed) {
                out += "\n";
                out.append(kTypedMarkers);
            }
        } else if (typed) {
            out.append(kHeadTypedDraft);
            out += "\n";
            out.append(kTypedMarkers);
        } else {
            out += "## Text the user typed in the field\n";
        }
    }
    // 7. The target text.
    if (in_draft) {
        out += in_draft_text;
        out += "\n\n## The /g instruction to carry out (never output it)\n";
        out += *in_draft_instruction;
        out += "\n\n";
        out.append(kKeepOrRewrite);
    } else {
        out += shown_target_text(in, in.draft);
    }
    // 8. The markers' reminder.
    if (typed) {
        out += "\n\n";
        out.append(kKeepAbove);
    }
    append_length_hint(out, in);
}

}  // namespace

std::string shown_target_text(const TaskSectionInputs& in, std::string_view text) {
    const auto& t = in.target;
    if (in.facts.mail_body && t.kind == TargetKind::whole && t.char_limit != 0 &&
        t.char_limit < count_utf8_chars(t.text)) {
        const auto head = trim_ws(::tarnwick::text::truncate_chars(t.text, t.char_limit));
        if (!head.empty()) return std::string(head);
    }
    return std::string(text);
}

std::string task_sections(const TaskSectionInputs& in) {
    std::string out;
    field_description(out, *in.field);
    surface_notes(out, in);
    capture_and_context(out, *in.field);
    if (in.corrections && !blank(*in.corrections)) {
        out.append(trim_ws(*in.corrections));
        out += "\n\n";
    }
    if (in.edit_instruction) {
        edit_sections(out, in);
    } else if (in.draft.empty() && blank(in.target.before)) {
        out.append(kFieldEmpty);
        append_length_hint(out, in);
    } else {
        rewrite_target_sections(out, in);
    }
    return out;
}

}  // namespace tarnwick::gui::rewrite
