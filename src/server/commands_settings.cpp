// The commands settings show, settings set and settings mime: the settings editor
// and the MIME table.
#include <type_traits>

#include "server/commands_run.h"

namespace mw::ops {

namespace {

// ---------------------------------------------------------------------------------
// settings

enum class FieldKind { kText, kBool, kInt, kCardinal, kDateTime };

// The kind of a field is chosen by its C++ type: double counts as a date-time, and any type not
// listed counts as text.
template <class T>
constexpr FieldKind KindOf() {
  if constexpr (std::is_same_v<T, bool>)
    return FieldKind::kBool;
  else if constexpr (std::is_same_v<T, int32_t>)
    return FieldKind::kInt;
  else if constexpr (std::is_same_v<T, uint32_t>)
    return FieldKind::kCardinal;
  else if constexpr (std::is_same_v<T, double>)
    return FieldKind::kDateTime;
  else
    return FieldKind::kText;
}

// The overloads of FieldText, FieldJson and AssignField are chosen by the field's type inside the
// lambdas of the row macro.
std::string FieldText(const std::string& v) { return v; }
std::string FieldText(bool v) { return v ? "1" : "0"; }
std::string FieldText(int32_t v) { return std::to_string(v); }
std::string FieldText(uint32_t v) { return std::to_string(v); }
std::string FieldText(double v) { return FloatToText(v); }

Json FieldJson(const std::string& v) { return Json(v); }
Json FieldJson(bool v) { return Json(v); }
// Integers are widened to int64_t, so the full range of both int32_t and uint32_t fits in the JSON
// value.
Json FieldJson(int32_t v) { return Json(static_cast<int64_t>(v)); }
Json FieldJson(uint32_t v) { return Json(static_cast<int64_t>(v)); }
Json FieldJson(double v) { return Json(v); }

bool AssignField(std::string& f, std::string_view t) {
  f = t;
  return true;
}
bool AssignField(bool& f, std::string_view t) { return ParseBoolWord(t, f); }
bool AssignField(int32_t& f, std::string_view t) { return TryTextToIntSetting(t, f); }
// Cardinal and date-time fields cannot be set from text: assign returns false, and SettingsSet
// then turns httpport and httpsport into 0 and refuses any other such field.
bool AssignField(uint32_t&, std::string_view) { return false; }
bool AssignField(double&, std::string_view) { return false; }

// One row per settingsvalues field. Function pointers read, render and assign the field, so the
// rows can be walked without knowing each field's type.
struct SettingField {
  const char* name;  // field
  // Rows with an empty key are left out of the full settings show, and FindSetting matches them
  // only by field name.
  const char* key;   // INI key ("" when not stored)
  FieldKind kind;
  std::string (*text)(const settingsvalues&);
  Json (*json)(const settingsvalues&);
  bool (*assign)(settingsvalues&, std::string_view);
};

// MW_SETTINGS_FIELDS calls this macro once for each (type, field, INI key). #field gives the field
// name as a string, and the trailing comma lets the rows follow one another inside the braces.
#define MW_SETTING_FIELD_ROW(type, field, inikey)                          \
  SettingField{#field,                                                     \
               inikey,                                                     \
               KindOf<type>(),                                             \
               [](const settingsvalues& v) { return FieldText(v.field); }, \
               [](const settingsvalues& v) { return FieldJson(v.field); }, \
               [](settingsvalues& v, std::string_view t) { return AssignField(v.field, t); }},

const std::vector<SettingField>& SettingFields() {
  // The table is built once, on first use, in the order MW_SETTINGS_FIELDS gives.
  static const std::vector<SettingField> fields{MW_SETTINGS_FIELDS(MW_SETTING_FIELD_ROW)};
  return fields;
}
#undef MW_SETTING_FIELD_ROW

// Fields the settings editor does not offer (kept by applysettings), and the MIME
// table, which has its own commands.
bool EditorOffers(std::string_view field) {
  // settings set refuses every field named here; "mimelist" gets its own message pointing to the
  // mime commands.
  static const char* const kKept[] = {
      "mainpath",        "build",      "starttime",        "cert_http", "cert_checkpeer",
      "cert_checkvalid", "writespeed", "internalaccounts", "mimelist"};
  return std::none_of(std::begin(kKept), std::end(kKept),
                      [&](const char* k) { return field == k; });
}

// A setting by INI key or field name, letter case ignored.
const SettingField* FindSetting(std::string_view name) {
  // The lowered input is compared with each row's key, when it has one, and with its field name.
  // The first row that matches either one wins.
  const std::string wanted = LowerCaseNordic(name);
  for (const SettingField& f : SettingFields()) {
    if ((*f.key && wanted == f.key) || wanted == f.name) return &f;
  }
  return nullptr;
}

// A row without an INI key is shown by its field name.
std::string ShownKey(const SettingField& f) { return *f.key ? f.key : f.name; }

}  // namespace

// Each subcommand reads its words from position 2 on; name_ is set first so that their usage
// messages name "settings VERB".
void Run::Settings() {
  if (w_.pos.size() < 2) {
    Usage("missing arguments for settings", kUsageSettings);
    return;
  }
  const std::string& verb = w_.pos[1];
  name_ = "settings " + verb;
  if (verb == "show") {
    SettingsShow();
  } else if (verb == "set") {
    SettingsSet();
  } else if (verb == "mime") {
    Mime();
  } else {
    Usage("unknown settings command " + verb, kUsageSettings);
  }
}

void Run::SettingsShow() {
  constexpr const char* usage = "marrowick settings show [KEY]";
  // Word counts of 2 to 3 make KEY optional.
  if (!Allow({}, usage) || !Count(2, 3, usage)) return;
  const settingsvalues v = st_.settings.snapshot();
  // With a KEY, the plain answer is only the value, while the JSON carries both the key and the
  // value.
  if (w_.pos.size() == 3) {
    const SettingField* f = FindSetting(w_.pos[2]);
    if (!f) {
      Usage("unknown setting " + w_.pos[2] + " ('marrowick settings show' lists them)", usage);
      return;
    }
    r_.json["key"] = ShownKey(*f);
    r_.json["value"] = f->json(v);
    Out(f->text(v));
    return;
  }
  Json all = Json::object();
  for (const SettingField& f : SettingFields()) {
    if (!*f.key) continue;  // run-time values and the MIME table
    all[f.key] = f.json(v);
    Out(std::string(f.key) + "=" + f.text(v));
  }
  r_.json["settings"] = std::move(all);
  // Only the number of MIME entries is reported here; 'settings mime list' shows the table itself.
  r_.json["mimetypes"] = static_cast<int64_t>(SplitText(v.mimelist).size());
}

bool Run::OpenEditor(settingsvalues& values) {
  values = st_.settings.snapshot();
  // The editor fills an empty MIME table with the default table as it opens, and
  // applying then writes it; not when the table is only empty because its file could
  // not be read (that file is not replaced unless the table is edited on purpose).
  if (values.mimelist.empty() && !st_.settings.mimeunloaded()) {
    // The default table is joined with ";", the form mimelist uses. A return of true means the
    // table was filled; no caller uses the return value.
    const StringList table = createmimetable();
    values.mimelist = JoinText(table, ';');
    mime_note_ = "The MIME table was empty: the " + std::to_string(table.size()) +
                 " default types were saved with the settings.";
    return true;
  }
  return false;
}

bool Run::ApplyEditor(const settingsvalues& values, bool restart) {
  const bool yes = w_.Has("--yes");
  SettingsEditorCallbacks ui;
  // applysettings asks its questions through ui.ask. Without --yes each question is answered No,
  // which the outcome names "cancelled".
  ui.ask = [&](const std::string& question) {
    if (yes) {
      OutLines(question + " Yes");
      return true;
    }
    ErrLines(question + " No (answer Yes with --yes)");
    return false;
  };
  ui.error = [&](const std::string& message) { ErrLines(message); };
  const ApplyOutcome outcome = st_.settings.applysettings(values, restart, ui);
  // The array is indexed by the outcome's integer value, so its order has to follow the
  // enumerators of ApplyOutcome.
  const char* names[] = {"applied", "invalidhttpport", "invalidhttpsport", "cancelled",
                         "savefailed"};
  r_.json["outcome"] = names[static_cast<int>(outcome)];
  if (outcome != ApplyOutcome::kSuccess) {
    // Any outcome other than success sets the refused exit code; only a cancellation adds a
    // message here.
    Refuse("");
    if (outcome == ApplyOutcome::kCancelled) Err("Nothing was changed.");
    return false;
  }
  // The note about the default MIME table is printed only after a successful apply, because only
  // then was that table saved.
  if (!mime_note_.empty()) Out(mime_note_);
  return true;
}

void Run::SettingsSet() {
  if (!Allow({"--yes", "--restart"}, kUsageSettingsSet)) return;
  if (w_.pos.size() < 3) {
    Usage("missing KEY=VALUE for settings set", kUsageSettingsSet);
    return;
  }
  // Parse every pair before anything changes.
  struct Pair {
    const SettingField* field;
    std::string value;
  };
  std::vector<Pair> pairs;
  // Every pair is checked before any value is assigned, so one bad pair leaves all settings
  // unchanged. For example, "set httpport=80 bogus=1" changes nothing.
  for (size_t i = 2; i < w_.pos.size(); ++i) {
    const std::string& a = w_.pos[i];
    const size_t eq = a.find('=');
    // An empty key ("=5") is rejected. An empty value ("key=") is allowed and assigns empty text.
    if (eq == std::string::npos || eq == 0) {
      Usage("expected KEY=VALUE, not \"" + a + "\"", kUsageSettingsSet);
      return;
    }
    const SettingField* f = FindSetting(std::string_view(a).substr(0, eq));
    if (!f) {
      Usage("unknown setting " + a.substr(0, eq) + " ('marrowick settings show' lists them)",
            kUsageSettingsSet);
      return;
    }
    // A field the editor does not offer is refused rather than treated as a usage error.
    if (!EditorOffers(f->name)) {
      if (std::string_view(f->name) == "mimelist") {
        Refuse("The MIME table is edited with 'marrowick settings mime'.");
      } else {
        Refuse(ShownKey(*f) +
               " is not offered by the settings editor; it can only be changed "
               "in httpsettings.lst while the server is stopped.");
      }
      return;
    }
    // The value is everything after the first "=", so it may itself contain "=".
    const std::string value = a.substr(eq + 1);
    if (HasControl(value)) {
      Usage(ShownKey(*f) + " cannot hold control characters", kUsageSettingsSet);
      return;
    }
    pairs.push_back({f, value});
  }

  settingsvalues values;
  // OpenEditor runs only after every pair has been checked, so its default MIME fill happens only
  // when the set goes ahead.
  OpenEditor(values);
  bool ssl_given = false, tls_given = false;
  for (const Pair& p : pairs) {
    const std::string_view field = p.field->name;
    // The pairs are assigned in command-line order, so a key given twice keeps its last value.
    if (!p.field->assign(values, p.value)) {
      if (p.field->kind == FieldKind::kBool) {
        Usage(ShownKey(*p.field) + " takes 1 or 0 (or on/off, yes/no, true/false)",
              kUsageSettingsSet);
        return;
      }
      // A port that is not a whole number is the editor's invalid port.
      if (field == "httpport") {
        // A port that does not parse becomes 0, leaving the decision to applysettings instead of
        // giving a usage error here.
        values.httpport = 0;
      } else if (field == "httpsport") {
        values.httpsport = 0;
      } else {
        Usage(ShownKey(*p.field) + " takes a whole number", kUsageSettingsSet);
        return;
      }
    }
    ssl_given |= field == "cert_ssl";
    tls_given |= field == "cert_tls";
  }
  // The editor's two-way choice of the TLS method: one field holds the opposite of
  // the other.
  if (ssl_given && tls_given && values.cert_ssl == values.cert_tls) {
    Usage("certssl and certtls are the two sides of one choice; give one of them",
          kUsageSettingsSet);
    return;
  }
  // When only one side is given, the other is set to its opposite. When both are given, they
  // already differ, and these lines leave them unchanged.
  if (ssl_given) values.cert_tls = !values.cert_ssl;
  if (tls_given) values.cert_ssl = !values.cert_tls;

  const bool restart = w_.Has("--restart");
  // ApplyEditor has already written any message and set the exit code when it fails.
  if (!ApplyEditor(values, restart)) return;
  Json changed = Json::object();
  for (const Pair& p : pairs) {
    // The values echoed are the ones that were applied. A key given twice appears twice in the
    // text but once in the JSON.
    changed[ShownKey(*p.field)] = p.field->json(values);
    Out(ShownKey(*p.field) + "=" + p.field->text(values));
  }
  r_.json["changed"] = std::move(changed);
  Out("Settings applied and saved.");
  if (restart) {
    // httplistenersactive may be empty, so it is checked before it is called.
    if (ctx_.live && ctx_.httplistenersactive && ctx_.httplistenersactive()) {
      Out("Listeners restarted.");
    } else {
      Out("No restart: the HTTP listener is not running.");
    }
  }
}

namespace {

// The extension of a MIME item (text before its first "=").
std::string_view MimeItemExtension(std::string_view item) {
  // An item without "=" counts entirely as its extension.
  const size_t eq = item.find('=');
  return eq == std::string_view::npos ? item : item.substr(0, eq);
}

}  // namespace

void Run::Mime() {
  // The mime verb is the third word, after "settings" and "mime".
  if (w_.pos.size() < 3) {
    Usage("missing arguments for settings mime", kUsageMime);
    return;
  }
  const std::string verb = w_.pos[2];
  name_ = "settings mime " + verb;
  if (!Allow({}, kUsageMime)) return;
  if (verb == "list") {
    if (!Count(3, 3, kUsageMime)) return;
    // list reads the stored table directly, without the editor's default fill, so an empty table
    // is reported as empty.
    const StringList items = SplitText(st_.settings.getmimelist());
    Json arr = Json::array();
    std::vector<StringList> rows;
    for (const std::string& item : items) {
      const size_t eq = item.find('=');
      const std::string ext = eq == std::string::npos ? item : item.substr(0, eq);
      const std::string type = eq == std::string::npos ? std::string() : item.substr(eq + 1);
      Json e = Json::object();
      e["extension"] = ext;
      e["type"] = type;
      arr.push_back(std::move(e));
      rows.push_back({ext, type});
    }
    r_.json["types"] = std::move(arr);
    if (items.empty()) {
      Out("The MIME table is empty: files are sent without a type and no page counts as a "
          "template page. 'marrowick settings mime defaults' fills it.");
    } else {
      r_.out += Table(rows, "");
    }
    return;
  }

  settingsvalues values;
  if (verb == "defaults") {
    if (!Count(3, 3, kUsageMime)) return;
    // defaults replaces the whole table, dropping any entries that were added.
    values = st_.settings.snapshot();
    const StringList table = createmimetable();
    values.mimelist = JoinText(table, ';');
    if (!ApplyEditor(values, false)) return;
    r_.json["count"] = static_cast<int64_t>(table.size());
    Out("MIME table set to the " + std::to_string(table.size()) + " default types.");
    return;
  }
  if (verb != "add" && verb != "modify" && verb != "delete") {
    Usage("unknown settings mime command " + verb, kUsageMime);
    return;
  }
  // delete takes only EXT, so it needs 4 words; add and modify also take TYPE and need 5.
  if (!Count(verb == "delete" ? 4 : 5, verb == "delete" ? 4 : 5, kUsageMime)) return;
  const std::string& ext = w_.pos[3];
  const std::string type = verb == "delete" ? std::string() : w_.pos[4];
  // The table is a ";"-separated list of "ext=type" items, so either character in EXT would break
  // it. EXT needs its dot and at least one more character.
  if (ext.size() < 2 || ext.front() != '.' || ext.find_first_of(";=") != std::string::npos ||
      HasControl(ext)) {
    Usage("EXT is an extension with its dot, such as .html (no \";\" or \"=\")", kUsageMime);
    return;
  }
  // TYPE may contain "=" because only the first "=" of an item separates the extension from the
  // type.
  if (verb != "delete" &&
      (type.empty() || type.find(';') != std::string::npos || HasControl(type))) {
    Usage(
        "TYPE is a MIME type such as text/html; it cannot hold \";\" (the table is a "
        "\";\"-separated list)",
        kUsageMime);
    return;
  }
  // The extension is stored in lowercase, so ".HTML" is added as ".html".
  const std::string folded = LowerCaseNordic(ext);
  // OpenEditor may first fill an empty, loaded table with the defaults, so an add to an empty
  // table extends the default table.
  OpenEditor(values);
  StringList items = SplitText(values.mimelist);
  auto same = [&](const std::string& item) {
    // Each item's extension is compared with the lowered EXT through SameTextNordic.
    return SameTextNordic(MimeItemExtension(item), folded, true);
  };
  if (verb == "add") {
    if (std::any_of(items.begin(), items.end(), same)) {
      Refuse(ext + " is already listed.");
      return;
    }
    items.push_back(folded + "=" + type);
  } else if (verb == "modify") {
    auto it = std::find_if(items.begin(), items.end(), same);
    if (it == items.end()) {
      Refuse(ext + " is not listed ('marrowick settings mime add' adds it).");
      return;
    }
    *it = folded + "=" + type;
  } else {
    const size_t before = items.size();
    // delete removes every matching item, not only the first.
    items.erase(std::remove_if(items.begin(), items.end(), same), items.end());
    if (items.size() == before) {
      Refuse(ext + " is not listed.");
      return;
    }
  }
  // The edited items are joined with ";" again and applied without a restart.
  values.mimelist = JoinText(items, ';');
  if (!ApplyEditor(values, false)) return;
  r_.json["extension"] = folded;
  if (verb != "delete") r_.json["type"] = type;
  if (verb == "add") Out("Added " + folded + "=" + type + ".");
  if (verb == "modify") Out("Changed " + folded + " to " + type + ".");
  if (verb == "delete") Out("Deleted " + folded + ".");
}

}  // namespace mw::ops
