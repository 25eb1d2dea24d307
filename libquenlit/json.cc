#include "libquenlit/json.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "libquenlit/utils.h"

namespace {

// ---- The automaton ----
//
// Every byte is mapped to a character class, and (state, class) to either the next state or
// an action (a negative value) that builds the tree. Bytes below 32 other than tab, line feed
// and carriage return have no class and are rejected everywhere.

enum CharClass : int8_t {
    C_NONE = -1,
    C_SPACE,  // " "
    C_WHITE,  // tab, line feed, carriage return
    C_LCURB,  // {
    C_RCURB,  // }
    C_LSQRB,  // [
    C_RSQRB,  // ]
    C_COLON,
    C_COMMA,
    C_QUOTE,
    C_BACKS,  // backslash
    C_SLASH,
    C_PLUS,
    C_MINUS,
    C_POINT,
    C_ZERO,
    C_DIGIT,  // 1 to 9
    C_LOW_A,
    C_LOW_B,
    C_LOW_C,
    C_LOW_D,
    C_LOW_E,
    C_LOW_F,
    C_LOW_L,
    C_LOW_N,
    C_LOW_R,
    C_LOW_S,
    C_LOW_T,
    C_LOW_U,
    C_ABCDF,  // A B C D F
    C_E,      // E
    C_STAR,
    C_ETC,  // everything else, including every byte from 128 up
    kClassCount
};

enum State : int8_t {
    GO,  // before the top-level value
    OK,  // after a value
    OB,  // after "{"
    KE,  // a key expected, after "," in an object
    CO,  // ":" expected
    VA,  // a value expected
    AR,  // after "["
    ST,  // inside a string
    ES,  // after a backslash in a string
    U1,  // the four hex digits of \u
    U2,
    U3,
    U4,
    HB,  // after a high surrogate: its low surrogate's backslash expected
    HU,  // ... and then its "u"
    MI,  // after "-"
    ZE,  // a number's leading zero
    IN,  // integer digits
    FR,  // after the decimal point and any fraction digits
    E1,  // after "e" or "E"
    E2,  // after the exponent's sign
    E3,  // exponent digits
    T1,  // "t", "tr", "tru"
    T2,
    T3,
    F1,  // "f", "fa", "fal", "fals"
    F2,
    F3,
    F4,
    N1,  // "n", "nu", "nul"
    N2,
    N3,
    kStateCount
};

enum Action : int8_t {
    REJECT = -1,
    OBJECT_BEGIN = -2,
    OBJECT_END = -3,
    ARRAY_BEGIN = -4,
    ARRAY_END = -5,
    QUOTE = -6,  // a string or key begins or ends
    COMMA = -7,
    COLON = -8,
    NUMBER_END = -9,  // white space after a number
    HEX_DONE = -10,   // the fourth hex digit of \u
    TRUE_END = -11,
    FALSE_END = -12,
    NULL_END = -13,
};

constexpr std::array<int8_t, 256> kClass = [] {
    std::array<int8_t, 256> table{};
    table.fill(C_ETC);
    for (int c = 0; c < 32; ++c)
        table[c] = C_NONE;
    table['\t'] = table['\n'] = table['\r'] = C_WHITE;
    table[' '] = C_SPACE;
    table['{'] = C_LCURB;
    table['}'] = C_RCURB;
    table['['] = C_LSQRB;
    table[']'] = C_RSQRB;
    table[':'] = C_COLON;
    table[','] = C_COMMA;
    table['"'] = C_QUOTE;
    table['\\'] = C_BACKS;
    table['/'] = C_SLASH;
    table['+'] = C_PLUS;
    table['-'] = C_MINUS;
    table['.'] = C_POINT;
    table['0'] = C_ZERO;
    for (int c = '1'; c <= '9'; ++c)
        table[c] = C_DIGIT;
    table['a'] = C_LOW_A;
    table['b'] = C_LOW_B;
    table['c'] = C_LOW_C;
    table['d'] = C_LOW_D;
    table['e'] = C_LOW_E;
    table['f'] = C_LOW_F;
    table['l'] = C_LOW_L;
    table['n'] = C_LOW_N;
    table['r'] = C_LOW_R;
    table['s'] = C_LOW_S;
    table['t'] = C_LOW_T;
    table['u'] = C_LOW_U;
    table['A'] = table['B'] = table['C'] = table['D'] = table['F'] = C_ABCDF;
    table['E'] = C_E;
    table['*'] = C_STAR;
    return table;
}();

using Row = std::array<int8_t, kClassCount>;

constexpr std::array<Row, kStateCount> kNext = [] {
    std::array<Row, kStateCount> table{};
    for (Row& row : table)
        row.fill(REJECT);
    auto on = [&table](State state, std::initializer_list<CharClass> classes, int next) {
        for (CharClass c : classes)
            table[state][c] = int8_t(next);
    };
    const auto white = {C_SPACE, C_WHITE};
    const auto hex = {C_ZERO, C_DIGIT, C_LOW_A, C_LOW_B, C_LOW_C, C_LOW_D, C_LOW_E, C_LOW_F, C_ABCDF, C_E};
    const auto digits = {C_ZERO, C_DIGIT};

    for (State s : {GO, OK, OB, KE, CO, VA, AR})
        on(s, white, s);
    on(GO, {C_LCURB}, OBJECT_BEGIN);
    on(GO, {C_LSQRB}, ARRAY_BEGIN);
    on(OK, {C_RCURB}, OBJECT_END);
    on(OK, {C_RSQRB}, ARRAY_END);
    on(OK, {C_COMMA}, COMMA);
    on(OB, {C_RCURB}, OBJECT_END);
    on(OB, {C_QUOTE}, QUOTE);
    on(KE, {C_QUOTE}, QUOTE);
    on(CO, {C_COLON}, COLON);
    for (State s : {VA, AR}) {
        on(s, {C_LCURB}, OBJECT_BEGIN);
        on(s, {C_LSQRB}, ARRAY_BEGIN);
        on(s, {C_QUOTE}, QUOTE);
        on(s, {C_MINUS}, MI);
        on(s, {C_ZERO}, ZE);
        on(s, {C_DIGIT}, IN);
        on(s, {C_LOW_T}, T1);
        on(s, {C_LOW_F}, F1);
        on(s, {C_LOW_N}, N1);
    }
    on(AR, {C_RSQRB}, ARRAY_END);

    for (int c = 0; c < kClassCount; ++c)
        table[ST][c] = ST;
    on(ST, {C_WHITE}, REJECT);
    on(ST, {C_QUOTE}, QUOTE);
    on(ST, {C_BACKS}, ES);
    on(ES, {C_QUOTE, C_BACKS, C_SLASH, C_LOW_B, C_LOW_F, C_LOW_N, C_LOW_R, C_LOW_T}, ST);
    on(ES, {C_LOW_U}, U1);
    on(U1, hex, U2);
    on(U2, hex, U3);
    on(U3, hex, U4);
    on(U4, hex, HEX_DONE);
    on(HB, {C_BACKS}, HU);
    on(HU, {C_LOW_U}, U1);

    // A number ends at white space, a comma or a closing bracket.
    for (State s : {ZE, IN, FR, E3}) {
        on(s, white, NUMBER_END);
        on(s, {C_COMMA}, COMMA);
        on(s, {C_RCURB}, OBJECT_END);
        on(s, {C_RSQRB}, ARRAY_END);
    }
    on(MI, {C_ZERO}, ZE);
    on(MI, {C_DIGIT}, IN);
    on(ZE, {C_POINT}, FR);
    on(IN, digits, IN);
    on(IN, {C_POINT}, FR);
    on(IN, {C_LOW_E, C_E}, E1);
    on(FR, digits, FR);
    on(FR, {C_LOW_E, C_E}, E1);
    on(E1, {C_PLUS, C_MINUS}, E2);
    on(E1, digits, E3);
    on(E2, digits, E3);
    on(E3, digits, E3);

    on(T1, {C_LOW_R}, T2);
    on(T2, {C_LOW_U}, T3);
    on(T3, {C_LOW_E}, TRUE_END);
    on(F1, {C_LOW_A}, F2);
    on(F2, {C_LOW_L}, F3);
    on(F3, {C_LOW_S}, F4);
    on(F4, {C_LOW_E}, FALSE_END);
    on(N1, {C_LOW_U}, N2);
    on(N2, {C_LOW_L}, N3);
    on(N3, {C_LOW_L}, NULL_END);
    return table;
}();

// What a plain state change does with the byte that caused it.
enum Effect : uint8_t { NOTHING, STRING_BYTE, HEX_START, HEX_DIGIT, NUMBER_BYTE };

constexpr std::array<Effect, kStateCount> kEffect = [] {
    std::array<Effect, kStateCount> table{};
    table.fill(NOTHING);
    table[ST] = STRING_BYTE;
    table[U1] = HEX_START;
    table[U2] = table[U3] = table[U4] = HEX_DIGIT;
    for (State s : {MI, ZE, IN, FR, E1, E2, E3})
        table[s] = NUMBER_BYTE;
    return table;
}();

bool isNumberState(int state) {
    return state >= MI && state <= E3;
}
// The states in which a number may end.
bool isCompleteNumber(int state) {
    return state == ZE || state == IN || state == FR || state == E3;
}

// ---- Building the tree ----

// A stack whose first N entries live inside the object; it moves to the heap only when deeper.
template <typename T, size_t N>
class InlineStack {
  public:
    InlineStack() = default;
    InlineStack(const InlineStack&) = delete;
    InlineStack& operator=(const InlineStack&) = delete;

    void push(T value) {
        if (size_ == capacity_) grow();
        data_[size_++] = value;
    }
    void pop() { --size_; }
    T& back() { return data_[size_ - 1]; }
    T* data() { return data_; }
    size_t size() const { return size_; }
    void clear() { size_ = 0; }

  private:
    void grow() {
        if (heap_.empty()) heap_.assign(inline_.begin(), inline_.end());
        capacity_ *= 2;
        heap_.resize(capacity_);
        data_ = heap_.data();
    }

    std::array<T, N> inline_;
    std::vector<T> heap_;
    T* data_ = inline_.data();
    size_t size_ = 0;
    size_t capacity_ = N;
};

enum Mode : uint8_t { MODE_DONE, MODE_KEY, MODE_OBJECT, MODE_ARRAY };

struct Open {
    Mode mode;      // MODE_KEY in an object until a key's colon, then MODE_OBJECT until its value
    ql_benc* node;  // null for the "done" entry below the top-level container
};

char unescape(uint8_t c) {
    switch (c) {
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return char(c);  // the quote, the backslash and the slash stand for themselves
    }
}

unsigned hexValue(uint8_t c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

class Reader {
  public:
    explicit Reader(ql_benc* top) : top_(top) {
        top->type = 0;
        open_.push({MODE_DONE, nullptr});
    }

    // Consumes [p, end). Returns 0, or EILSEQ at the first rejected byte.
    int read(const uint8_t* p, const uint8_t* end) {
        int state = GO;
        for (; p < end; ++p) {
            uint8_t c = *p;
            int cls = kClass[c];
            if (cls < 0) return EILSEQ;
            int next = kNext[state][cls];
            if (next >= 0) {
                switch (kEffect[next]) {
                    case NOTHING:
                        break;
                    case STRING_BYTE:
                        token_.push(state == ES ? unescape(c) : char(c));
                        break;
                    case HEX_START:
                        hex_ = 0;
                        break;
                    case HEX_DIGIT:
                        hex_ = hex_ * 16 + hexValue(c);
                        break;
                    case NUMBER_BYTE:
                        if (!isNumberState(state)) {
                            token_.clear();
                            tokenIsReal_ = false;
                        }
                        token_.push(char(c));
                        tokenIsReal_ = tokenIsReal_ || next == FR || next == E1;
                        break;
                }
                state = next;
                continue;
            }
            state = act(next, state, c);
            if (state < 0) return EILSEQ;
        }
        // A text cut off inside a container keeps what was read, a finished last number included.
        if (isCompleteNumber(state)) addNumber();
        return 0;
    }

  private:
    // Whether one more container would nest deeper than we accept (the bottom entry stands for
    // the top level).
    bool isTooDeep() { return open_.size() > size_t(QL_BENC_MAX_DEPTH); }

    // Performs `action` in `state` on byte c; returns the next state, or REJECT.
    int act(int action, int state, uint8_t c) {
        switch (action) {
            case OBJECT_BEGIN:
                if (isTooDeep()) return REJECT;
                open_.push({MODE_KEY, ql_bencInitDict(slot(), 0)});
                return OB;
            case ARRAY_BEGIN:
                if (isTooDeep()) return REJECT;
                open_.push({MODE_ARRAY, ql_bencInitList(slot(), 0)});
                return AR;
            case OBJECT_END:
            case ARRAY_END: {
                if (isNumberState(state)) addNumber();
                Mode mode = open_.back().mode;
                bool matches =
                    action == ARRAY_END ? mode == MODE_ARRAY : mode == MODE_KEY || mode == MODE_OBJECT;
                if (!matches) return REJECT;
                open_.pop();
                return OK;
            }
            case QUOTE:
                if (state != ST) {
                    token_.clear();
                    return ST;
                }
                if (open_.back().mode == MODE_KEY) {
                    key_.assign(token_.data(), token_.size());
                    return CO;
                }
                ql_bencInitStr(slot(), token_.data(), int(token_.size()));
                return OK;
            case COMMA:
                if (isNumberState(state)) addNumber();
                switch (open_.back().mode) {
                    case MODE_OBJECT:
                        open_.back().mode = MODE_KEY;
                        return KE;
                    case MODE_ARRAY:
                        return VA;
                    default:
                        return REJECT;
                }
            case COLON:
                open_.back().mode = MODE_OBJECT;
                return VA;
            case NUMBER_END:
                addNumber();
                return OK;
            case HEX_DONE:
                return endEscape(hex_ * 16 + hexValue(c));
            case TRUE_END:
                ql_bencInitInt(slot(), 1);
                return OK;
            case FALSE_END:
                ql_bencInitInt(slot(), 0);
                return OK;
            case NULL_END:
                ql_bencInitStr(slot(), "", 0);
                return OK;
            default:
                return REJECT;
        }
    }

    // Where the next value goes: the output node, the end of the innermost list, or a new
    // entry of the innermost object under the pending key.
    ql_benc* slot() {
        ql_benc* parent = open_.back().node;
        if (parent == nullptr) return top_;
        if (parent->type == QL_TYPE_LIST) return ql_bencListAdd(parent);
        return ql_bencDictAddKey(parent, key_.data(), key_.size());
    }

    void addNumber() {
        token_.push('\0');
        if (tokenIsReal_) {
            char text[128];
            ql_snprintf(text, sizeof text, "%f", strtod(token_.data(), nullptr));
            ql_bencInitStr(slot(), text, -1);
        } else {
            ql_bencInitInt(slot(), strtoll(token_.data(), nullptr, 10));
        }
    }

    // Handles a complete \u escape: surrogates must come as a high one directly followed by
    // a low one, stored together as one UTF-8 sequence.
    int endEscape(unsigned unit) {
        bool isHigh = unit >= 0xD800 && unit <= 0xDBFF;
        bool isLow = unit >= 0xDC00 && unit <= 0xDFFF;
        if (highSurrogate_ != 0) {
            if (!isLow) return REJECT;
            appendUtf8(0x10000 + ((highSurrogate_ - 0xD800u) << 10) + (unit - 0xDC00));
            highSurrogate_ = 0;
            return ST;
        }
        if (isLow) return REJECT;
        if (isHigh) {
            highSurrogate_ = uint16_t(unit);
            return HB;
        }
        appendUtf8(unit);
        return ST;
    }

    void appendUtf8(unsigned cp) {
        if (cp < 0x80) {
            token_.push(char(cp));
        } else if (cp < 0x800) {
            token_.push(char(0xC0 | (cp >> 6)));
            token_.push(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            token_.push(char(0xE0 | (cp >> 12)));
            token_.push(char(0x80 | ((cp >> 6) & 0x3F)));
            token_.push(char(0x80 | (cp & 0x3F)));
        } else {
            token_.push(char(0xF0 | (cp >> 18)));
            token_.push(char(0x80 | ((cp >> 12) & 0x3F)));
            token_.push(char(0x80 | ((cp >> 6) & 0x3F)));
            token_.push(char(0x80 | (cp & 0x3F)));
        }
    }

    ql_benc* top_;
    InlineStack<Open, 128> open_;
    InlineStack<char, 3500> token_;  // the current string or number
    std::string key_;                // the pending key of the innermost object
    unsigned hex_ = 0;
    uint16_t highSurrogate_ = 0;
    bool tokenIsReal_ = false;
};

}  // namespace

int ql_jsonParse(const void* text, ptrdiff_t len, ql_benc* v) noexcept {
    Reader reader(v);
    if (text == nullptr) return 0;
    const auto* begin = static_cast<const uint8_t*>(text);
    size_t size = len < 0 ? strlen(static_cast<const char*>(text)) : size_t(len);
    return reader.read(begin, begin + size);
}
