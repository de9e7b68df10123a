// The catalogue's records as its file stores them: the documents under `entries` and the policy name. The
// file itself (its top-level keys, its version check, where it lives) belongs to the catalogue module.
#include <array>
#include <string_view>

#include "json/json.hpp"
#include "model/model.hpp"

namespace tarvo {
namespace {

using json::Absent;
using json::Field;
using json::Reader;

// Ordered as the CanonicalPolicy values, so an index into this array and the enum value are the
// same number both ways.
constexpr std::array<std::string_view, 3> kPolicyNames = {"layout", "oldest", "shortest"};

Status read_path_list(Reader& r, std::vector<fs::path>& out) {
  return json::read_seq(r, out, [](Reader& rr, fs::path& p) { return json::read_path(rr, p); });
}

// One reader per Document field in declaration order, which is also the order of the array form;
// the first five fail when missing.
constexpr std::array<Field<Document>, 6> kDocumentFields = {{
    {"size", Absent::Fails, [](Reader& r, Document& d) { return json::read_u64(r, d.size); }},
    {"canonical", Absent::Fails, [](Reader& r, Document& d) { return json::read_path(r, d.canonical); }},
    {"paths", Absent::Fails, [](Reader& r, Document& d) { return read_path_list(r, d.paths); }},
    {"mtime", Absent::Fails, [](Reader& r, Document& d) { return json::read_i64(r, d.mtime); }},
    {"first_seen", Absent::Fails, [](Reader& r, Document& d) { return json::read_i64(r, d.first_seen); }},
    {"resolved_at", Absent::DefaultInObject,
     [](Reader& r, Document& d) {
       // A null value leaves resolved_at empty, as a missing key does.
       return json::read_nullable(r, d.resolved_at,
                                  [](Reader& rr, int64_t& v) { return json::read_i64(rr, v); });
     }},
}};

}  // namespace

const char* canonical_policy_name(CanonicalPolicy policy) {
  const auto i = static_cast<size_t>(policy);
  // A value outside the three enumerators gets "layout".
  return i < kPolicyNames.size() ? kPolicyNames[i].data() : kPolicyNames[0].data();
}

Result<CatalogEntries> read_catalog_entries(Reader& r) {
  auto kind = r.peek();
  if (!kind) return fail(kind.error());
  // Anything but an object fails here, before begin_object is called.
  if (*kind != json::Kind::Object) return fail(r.invalid_type("a map"));
  if (auto s = r.begin_object(); !s) return fail(s.error());
  CatalogEntries entries;
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return fail(more.error());
    // The end of the object ends the read, so an empty object gives an empty map.
    if (!*more) return entries;
    Document doc;
    if (auto s = json::read_record(r, "Document", kDocumentFields, doc); !s) return fail(s.error());
    entries.insert_or_assign(key, std::move(doc));  // a repeated key keeps its later document
  }
}

Result<CanonicalPolicy> read_canonical_policy(Reader& r) {
  auto i = json::read_variant(r, kPolicyNames);
  if (!i) return fail(i.error());
  // The index read_variant returns is a position in kPolicyNames and so converts straight to the
  // enum.
  return static_cast<CanonicalPolicy>(*i);
}

}  // namespace tarvo
