// The collection stage: the legacy (schema 11) collection database with one note type, one
// deck, one options group, and a note and a card row per note.

#include "gm-anki-apkg/deck.hpp"
#include "gm-anki-apkg/templates.hpp"

#include <gm-json/value.hpp>
#include <gm-json/writer.hpp>

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <memory>
#include <utility>
#include <variant>

namespace gm_anki_apkg {
namespace {

// The insert statements below name no columns, so the column order here must match their value
// lists. The sfld column has integer affinity: SQLite keeps a word such as "run" as text but
// stores "42" as a number.
constexpr std::string_view kSchema = R"(
CREATE TABLE col (id integer PRIMARY KEY, crt integer NOT NULL, mod integer NOT NULL,
  scm integer NOT NULL, ver integer NOT NULL, dty integer NOT NULL, usn integer NOT NULL,
  ls integer NOT NULL, conf text NOT NULL, models text NOT NULL, decks text NOT NULL,
  dconf text NOT NULL, tags text NOT NULL);
CREATE TABLE notes (id integer PRIMARY KEY, guid text NOT NULL, mid integer NOT NULL,
  mod integer NOT NULL, usn integer NOT NULL, tags text NOT NULL, flds text NOT NULL,
  sfld integer NOT NULL, csum integer NOT NULL, flags integer NOT NULL, data text NOT NULL);
CREATE TABLE cards (id integer PRIMARY KEY, nid integer NOT NULL, did integer NOT NULL,
  ord integer NOT NULL, mod integer NOT NULL, usn integer NOT NULL, type integer NOT NULL,
  queue integer NOT NULL, due integer NOT NULL, ivl integer NOT NULL, factor integer NOT NULL,
  reps integer NOT NULL, lapses integer NOT NULL, left integer NOT NULL, odue integer NOT NULL,
  odid integer NOT NULL, flags integer NOT NULL, data text NOT NULL);
CREATE TABLE revlog (id integer PRIMARY KEY, cid integer NOT NULL, usn integer NOT NULL,
  ease integer NOT NULL, ivl integer NOT NULL, lastIvl integer NOT NULL, factor integer NOT NULL,
  time integer NOT NULL, type integer NOT NULL);
CREATE TABLE graves (usn integer NOT NULL, oid integer NOT NULL, type integer NOT NULL);
CREATE INDEX ix_notes_usn ON notes (usn);
CREATE INDEX ix_cards_usn ON cards (usn);
CREATE INDEX ix_revlog_usn ON revlog (usn);
CREATE INDEX ix_cards_nid ON cards (nid);
CREATE INDEX ix_cards_sched ON cards (did, queue, due);
CREATE INDEX ix_revlog_cid ON revlog (cid);
CREATE INDEX ix_notes_csum ON notes (csum);
)";

// The one timestamp ?1 fills crt, mod and scm; ?2 to ?5 are conf, models, decks and dconf, and the
// literal 11 is the schema version.
constexpr std::string_view kInsertCollection =
    "INSERT INTO col VALUES (1, ?1, ?1, ?1, 11, 0, 0, 0, ?2, ?3, ?4, ?5, '{}')";
constexpr std::string_view kInsertNote =
    "INSERT INTO notes VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?7, ?8, 0, '')";
// Parameters are the card id, note id, deck id, mod and due. The zero type and queue mark a new
// card, for which Anki reads due as its place in the queue of new cards.
constexpr std::string_view kInsertCard =
    "INSERT INTO cards VALUES (?1, ?2, ?3, 0, ?4, 0, 0, 0, ?5, 0, 0, 0, 0, 0, 0, 0, 0, '')";

constexpr char kFieldSeparator = '\x1f';

// With a connection the text is that of its latest error, so call this before using the connection
// again. Without one, the code alone supplies the text.
ApkgError sqlite_failure(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return ApkgError(ApkgError::Kind::Sqlite, fmt::format("{} (code {})", message, code));
}

// sqlite3_close refuses to close while statements are still open, so each statement must be
// finalized first; run does that before it returns.
struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

using Parameter = std::variant<std::int64_t, std::string_view>;

// Prepares, binds ?1..?n and runs one statement; a statement that yields rows is a failure too.
std::expected<void, ApkgError> run(sqlite3* db, std::string_view sql,
                                   std::initializer_list<Parameter> parameters) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  // Ownership is taken before the result is checked, so every return below finalizes the
  // statement; after a failed prepare the pointer is null and nothing is done.
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(db, rc));
  // SQLite counts parameters from 1, so the order of the list decides which placeholder each value
  // fills.
  int index = 1;
  for (const auto& parameter : parameters) {
    if (const auto* number = std::get_if<std::int64_t>(&parameter))
      rc = sqlite3_bind_int64(raw, index, *number);
    else {
      const auto text = std::get<std::string_view>(parameter);
      // SQLITE_TRANSIENT makes SQLite copy the text. A view with a null data pointer would bind as
      // NULL and break the NOT NULL columns; views of std::string, even empty ones, do not.
      rc = sqlite3_bind_text64(raw, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(db, rc));
    ++index;
  }
  rc = sqlite3_step(raw);
  if (rc == SQLITE_ROW)
    return std::unexpected(ApkgError(ApkgError::Kind::Sqlite, "statement returned rows"));
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_failure(db, rc));
  return {};
}

// The builders below do not check single writer calls; the outcome is looked at here, once, and a
// failure becomes a Json error with the writer's text as its cause.
std::expected<std::string, ApkgError> finish(gm_json::Writer&& writer) {
  auto text = std::move(writer).finish();
  if (!text) return std::unexpected(ApkgError(ApkgError::Kind::Json, text.error().display()));
  return std::move(*text);
}

gm_json::Writer compact_writer() {
  // The deck name is the only text from the caller that passes through these writers; the rest are
  // constants, templates and numbers.
  return gm_json::Writer(gm_json::Style{.invalid_utf8 = gm_json::Utf8Policy::Reject});
}

void integer_pair(gm_json::Writer& w, std::string_view key) {
  w.key(key);
  w.begin_array();
  w.integer(0);
  w.integer(0);
  w.end_array();
}

// Fractional settings keep their fraction in the text (1.0, not 1).
void decimal(gm_json::Writer& w, std::string_view lexeme) {
  w.number(gm_json::Number(std::string(lexeme)));
}

// Builds an object with a single entry, whose key is the note type id as decimal text. The same id
// is repeated inside and in the mid column of each note, so the three must agree.
std::expected<std::string, ApkgError> models_json(std::int64_t now) {
  auto w = compact_writer();
  w.begin_object();
  w.key(fmt::format("{}", kNoteTypeId));
  w.begin_object();
  w.key("id");
  w.integer(kNoteTypeId);
  w.key("name");
  w.string(kNoteTypeName);
  w.key("type");
  w.integer(0);
  w.key("mod");
  w.integer(now);
  w.key("usn");
  w.integer(0);
  w.key("sortf");
  // Index 1 is "Word" in kFieldNames, which is why the note rows store note.word in sfld.
  w.integer(1);
  w.key("did");
  w.integer(kDeckId);
  w.key("tmpls");
  w.begin_array();
  w.begin_object();
  w.key("name");
  w.string("Forward");
  w.key("ord");
  w.integer(0);
  w.key("qfmt");
  w.string(front_template());
  w.key("afmt");
  w.string(back_template());
  w.end_object();
  w.end_array();
  w.key("flds");
  w.begin_array();
  // Ordinals follow the order of kFieldNames; note_fields must join its values in that same order,
  // or contents would appear under the wrong field names.
  int ordinal = 0;
  for (std::string_view field : kFieldNames) {
    w.begin_object();
    w.key("name");
    w.string(field);
    w.key("ord");
    w.integer(ordinal++);
    w.key("sticky");
    w.boolean(false);
    w.key("rtl");
    w.boolean(false);
    w.key("font");
    w.string("Arial");
    w.key("size");
    w.integer(20);
    w.end_object();
  }
  w.end_array();
  w.key("css");
  w.string(card_style());
  w.key("latexPre");
  w.string("");
  w.key("latexPost");
  w.string("");
  // The result is [[0,"all",[1]]]: template 0 needs field 1, the word, to be filled before it
  // gives a card.
  w.key("req");
  w.begin_array();
  w.begin_array();
  w.integer(0);
  w.string("all");
  w.begin_array();
  w.integer(1);
  w.end_array();
  w.end_array();
  w.end_array();
  w.end_object();
  w.end_object();
  return finish(std::move(w));
}

// The single entry is keyed by the deck id that the cards store in did. Its conf value names the
// options group written by dconf_json, so both must use kOptionsGroupId.
std::expected<std::string, ApkgError> decks_json(std::string_view name, std::int64_t now) {
  auto w = compact_writer();
  w.begin_object();
  w.key(fmt::format("{}", kDeckId));
  w.begin_object();
  w.key("id");
  w.integer(kDeckId);
  w.key("name");
  w.string(name);
  w.key("mod");
  w.integer(now);
  w.key("usn");
  w.integer(0);
  w.key("desc");
  w.string("");
  w.key("dyn");
  w.integer(0);
  w.key("conf");
  w.integer(kOptionsGroupId);
  w.key("extendNew");
  w.integer(0);
  w.key("extendRev");
  w.integer(0);
  w.key("collapsed");
  w.boolean(false);
  w.key("browserCollapsed");
  w.boolean(false);
  integer_pair(w, "newToday");
  integer_pair(w, "revToday");
  integer_pair(w, "lrnToday");
  integer_pair(w, "timeToday");
  w.end_object();
  w.end_object();
  return finish(std::move(w));
}

// Builds the one options group, keyed by its id as text, with the nested "new", "rev" and "lapse"
// settings. Only the mod value varies between calls.
std::expected<std::string, ApkgError> dconf_json(std::int64_t now) {
  auto w = compact_writer();
  w.begin_object();
  w.key(fmt::format("{}", kOptionsGroupId));
  w.begin_object();
  w.key("id");
  w.integer(kOptionsGroupId);
  w.key("mod");
  w.integer(now);
  w.key("name");
  w.string("Default");
  w.key("usn");
  w.integer(0);
  w.key("maxTaken");
  w.integer(60);
  w.key("autoplay");
  w.boolean(true);
  w.key("timer");
  w.integer(0);
  w.key("replayq");
  w.boolean(true);
  w.key("new");
  w.begin_object();
  w.key("bury");
  w.boolean(false);
  w.key("delays");
  w.begin_array();
  decimal(w, "1.0");
  decimal(w, "10.0");
  w.end_array();
  w.key("initialFactor");
  w.integer(2500);
  w.key("ints");
  w.begin_array();
  w.integer(1);
  w.integer(4);
  w.integer(0);
  w.end_array();
  w.key("order");
  w.integer(1);
  w.key("perDay");
  w.integer(20);
  w.end_object();
  w.key("rev");
  w.begin_object();
  w.key("bury");
  w.boolean(false);
  w.key("ease4");
  decimal(w, "1.3");
  w.key("ivlFct");
  decimal(w, "1.0");
  w.key("maxIvl");
  w.integer(36500);
  w.key("perDay");
  w.integer(200);
  w.end_object();
  w.key("lapse");
  w.begin_object();
  w.key("delays");
  w.begin_array();
  decimal(w, "10.0");
  w.end_array();
  w.key("leechAction");
  w.integer(1);
  w.key("leechFails");
  w.integer(8);
  w.key("minInt");
  w.integer(1);
  w.key("mult");
  decimal(w, "0.0");
  w.end_object();
  w.end_object();
  w.end_object();
  return finish(std::move(w));
}

// Gives the flds text: ten values in kFieldNames order. The screenshot argument is finished HTML
// and is therefore not escaped, unlike the note's own texts.
std::string note_fields(const AnkiNote& note, std::string_view screenshot) {
  std::string alternatives;
  for (std::size_t i = 0; i < note.alternatives.size(); ++i) {
    if (i > 0) alternatives += "<br>";
    // Each alternative is escaped before joining, so the <br> between them stays markup: "a<b" and
    // "c" become "a&lt;b<br>c".
    alternatives += AnkiDeck::escape_html(note.alternatives[i]);
  }
  const std::string fields[] = {
      AnkiDeck::escape_html(note.key),         AnkiDeck::escape_html(note.word),
      AnkiDeck::escape_html(note.translation), alternatives,
      AnkiDeck::escape_html(note.explanation), AnkiDeck::escape_html(note.dictionary),
      AnkiDeck::escape_html(note.source),      AnkiDeck::escape_html(note.language_pair),
      AnkiDeck::escape_html(note.captured_at), std::string(screenshot)};
  std::string joined;
  for (const auto& field : fields) {
    // Comparing addresses finds the first field. Empty fields still get their separator, so there
    // are always nine added here and a note without a screenshot ends in one.
    if (&field != &fields[0]) joined.push_back(kFieldSeparator);
    joined += field;
  }
  return joined;
}

// Tags "Foo Bar" and "en" give " foo-bar en ". Slugs hold no spaces, so the space can separate
// them, and the outer ones let a search for " en " match a whole tag. No tags give an empty text.
std::string note_tags(const AnkiNote& note) {
  if (note.tags.empty()) return {};
  std::string text = " ";
  for (const auto& tag : note.tags) text += AnkiDeck::tag_slug(tag) + " ";
  return text;
}

}  // namespace

std::expected<std::vector<AnkiMediaEntry>, ApkgError> AnkiDeck::write_collection(
    const std::filesystem::path& path) const {
  return write_collection(path, std::chrono::system_clock::now());
}

// Creates the schema, writes the single col row, then a note and a card row per note, returning at
// the first error. Statements run outside an explicit transaction, so an error return can leave
// some rows in the file at the path.
std::expected<std::vector<AnkiMediaEntry>, ApkgError> AnkiDeck::write_collection(
    const std::filesystem::path& path, std::chrono::system_clock::time_point now) const {
  // Checked before the database is opened, so an unusable clock reading creates no file. The same
  // stamp then goes into every mod value.
  const auto clock = clock_seconds(now);
  if (!clock) return std::unexpected(clock.error());
  const std::int64_t stamp = *clock;

  // The path's bytes go to SQLite as they are (a folder name need not be UTF-8); SQLite would
  // only stop at a NUL.
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos)
    return std::unexpected(ApkgError(ApkgError::Kind::Sqlite, "path contains a NUL character"));
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(native.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite can hand back a connection even when opening fails, and it still has to be closed;
  // owning it before the check covers that, while the error text is read before it closes.
  Connection db(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(raw, rc));

  // sqlite3_exec needs NUL-terminated text, hence the string copy. On a file that already holds a
  // collection, CREATE TABLE col fails, so no row is added to it.
  if (sqlite3_exec(db.get(), std::string(kSchema).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_failure(db.get(), sqlite3_errcode(db.get())));

  const std::string conf = "{}";
  auto models = models_json(stamp);
  if (!models) return std::unexpected(models.error());
  auto decks = decks_json(name, stamp);
  if (!decks) return std::unexpected(decks.error());
  auto dconf = dconf_json(stamp);
  if (!dconf) return std::unexpected(dconf.error());
  // The list only borrows these texts, so they must live in named variables until run returns.
  if (auto row = run(db.get(), kInsertCollection, {stamp, conf, *models, *decks, *dconf}); !row)
    return std::unexpected(row.error());

  std::vector<AnkiMediaEntry> media;
  for (std::size_t position = 0; position < notes.size(); ++position) {
    const AnkiNote& note = notes[position];
    // Ids depend on the key alone, so exporting a note again gives the same ids. Two notes with
    // one key in a deck share a primary key: the second insert fails and ends the whole call.
    const std::int64_t nid = note_id(note.key);
    const std::int64_t cid = card_id(note.key);
    if (position > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(ApkgError(ApkgError::Kind::TooManyNotes));
    // The third note has position 2 and so due 2, which keeps the deck's order for new cards.
    const auto due = static_cast<std::int64_t>(position);

    std::string screenshot;
    if (note.screenshot) {
      // The number counts screenshots, not notes: if only notes 0 and 2 have one, their entries
      // are "0" and "1".
      AnkiMediaEntry entry{fmt::format("{}", media.size()),
                           media_file_name(note.key, note.screenshot->file_name),
                           note.screenshot->data};
      // Must come before the move below, which gives away file_name. The name consists of slugs,
      // "-" and ".", so it needs no escaping inside the attribute.
      screenshot = fmt::format("<img src=\"{}\">", entry.file_name);
      media.push_back(std::move(entry));
    }
    const std::string fields = note_fields(note, screenshot);
    const std::string tags = note_tags(note);
    const std::string guid = note_guid(note.key);
    // The sort field takes the word as it is, while the fields text holds its escaped form: "a&b"
    // here, "a&amp;b" there.
    if (auto row = run(db.get(), kInsertNote,
                       {nid, guid, kNoteTypeId, stamp, tags, fields, std::string_view(note.word),
                        note_checksum(note.key)});
        !row)
      return std::unexpected(row.error());
    if (auto row = run(db.get(), kInsertCard, {cid, nid, kDeckId, stamp, due}); !row)
      return std::unexpected(row.error());
  }

  // Closes the database before the entries are returned, so the caller gets a finished file that
  // the archive stage can read.
  db.reset();
  return media;
}

}  // namespace gm_anki_apkg
