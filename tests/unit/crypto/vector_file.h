// Reader for the published test-vector files (NIST response files and the
// RFC vectors reformatted in the same "NAME = value" style).
//
// A record is a run of "NAME = value" lines ended by a blank line or the end
// of the file; lines starting with '#' or '[' are skipped, CR line ends are
// dropped. Values stay text; hex_bytes turns hex text into bytes. A file that
// cannot be opened is reported as an error, so the test fails instead of
// passing on no vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

struct VectorRecord {
  int line = 0;  // line of the record's first field, for failure messages
  std::map<std::string, std::string> fields;

  bool has(const std::string& name) const { return fields.count(name) != 0; }
  const std::string& get(const std::string& name) const {
    static const std::string empty;
    auto it = fields.find(name);
    return it == fields.end() ? empty : it->second;
  }
};

inline std::string vector_path(const std::string& relative) {
  return std::string(TAVRIN_VECTORS_DIR) + "/" + relative;
}

inline std::string trim_text(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Reads the file TAVRIN_VECTORS_DIR/relative. False (with error set) when the
// file is missing or holds no record.
inline bool read_vector_file(const std::string& relative, std::vector<VectorRecord>& records,
                             std::string& error) {
  records.clear();
  std::ifstream in(vector_path(relative));
  if (!in) {
    error = "cannot open vector file " + vector_path(relative);
    return false;
  }
  VectorRecord current;
  std::string raw;
  int line_no = 0;
  while (std::getline(in, raw)) {
    ++line_no;
    const std::string line = trim_text(raw);
    if (line.empty()) {
      if (!current.fields.empty()) records.push_back(current);
      current = VectorRecord{};
      continue;
    }
    if (line[0] == '#' || line[0] == '[') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (current.fields.empty()) current.line = line_no;
    current.fields[trim_text(line.substr(0, eq))] = trim_text(line.substr(eq + 1));
  }
  if (!current.fields.empty()) records.push_back(current);
  if (records.empty()) {
    error = "no records in vector file " + vector_path(relative);
    return false;
  }
  return true;
}

inline std::vector<uint8_t> hex_bytes(const std::string& text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t k = 0; k + 1 < text.size(); k += 2) {
    const int hi = nibble(text[k]);
    const int lo = nibble(text[k + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// The message of a hash record: Len is in bits, and "Msg = 00" stands for
// the empty message when Len is 0.
inline std::vector<uint8_t> record_message(const VectorRecord& r) {
  std::vector<uint8_t> msg = hex_bytes(r.get("Msg"));
  const size_t len = static_cast<size_t>(std::stoul(r.get("Len"))) / 8;
  msg.resize(len);  // a short Msg shows up as a digest mismatch
  return msg;
}

inline std::vector<uint8_t> text_bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}
