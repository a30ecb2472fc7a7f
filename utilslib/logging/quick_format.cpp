#include "utilslib/logging/quick_format.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace UtilsLib {
namespace {

// The sizes C99 gives an integer directive.
enum class Size { kInt, kChar, kShort, kLong, kLongLong, kIntMax, kSize, kPtrdiff };

// Reads the directive that follows a '%' at `at`: its size and conversion. Returns where it ends,
// or nullptr when it is not one of the quick ones.
const char* ReadDirective(const char* at, Size* size, char* conversion) {
    *size = Size::kInt;
    switch (*at) {
        case 'h':
            *size = at[1] == 'h' ? Size::kChar : Size::kShort;
            at += at[1] == 'h' ? 2 : 1;
            break;
        case 'l':
            *size = at[1] == 'l' ? Size::kLongLong : Size::kLong;
            at += at[1] == 'l' ? 2 : 1;
            break;
        case 'j':
            *size = Size::kIntMax;
            ++at;
            break;
        case 'z':
            *size = Size::kSize;
            ++at;
            break;
        case 't':
            *size = Size::kPtrdiff;
            ++at;
            break;
        default:
            break;
    }
    switch (*at) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            break;
        case 'c':
        case 's':
        case '%':
            if (*size != Size::kInt) return nullptr;  // %lc, %ls and the like: the full printf's
            break;
        default:
            return nullptr;
    }
    *conversion = *at;
    return at + 1;
}

// Values as printf converts them: read as the promoted type, then converted to the size named.
std::intmax_t ReadSigned(Size size, va_list& arguments) {
    switch (size) {
        case Size::kChar:
            return static_cast<signed char>(va_arg(arguments, int));
        case Size::kShort:
            return static_cast<short>(va_arg(arguments, int));
        case Size::kLong:
            return va_arg(arguments, long);
        case Size::kLongLong:
            return va_arg(arguments, long long);
        case Size::kIntMax:
            return va_arg(arguments, std::intmax_t);
        case Size::kSize:
            return va_arg(arguments, std::make_signed_t<size_t>);
        case Size::kPtrdiff:
            return va_arg(arguments, std::ptrdiff_t);
        case Size::kInt:
            break;
    }
    return va_arg(arguments, int);
}

std::uintmax_t ReadUnsigned(Size size, va_list& arguments) {
    switch (size) {
        case Size::kChar:
            return static_cast<unsigned char>(va_arg(arguments, int));
        case Size::kShort:
            return static_cast<unsigned short>(va_arg(arguments, int));
        case Size::kLong:
            return va_arg(arguments, unsigned long);
        case Size::kLongLong:
            return va_arg(arguments, unsigned long long);
        case Size::kIntMax:
            return va_arg(arguments, std::uintmax_t);
        case Size::kSize:
            return va_arg(arguments, size_t);
        case Size::kPtrdiff:
            return va_arg(arguments, std::make_unsigned_t<std::ptrdiff_t>);
        case Size::kInt:
            break;
    }
    return va_arg(arguments, unsigned int);
}

// Writes into the room it was given, cutting what does not fit.
class Output {
public:
    Output(char* out, size_t capacity) : start(out), next(out), end(out + capacity) {}

    void Put(char c) {
        if (next != end) *next++ = c;
    }
    void Put(const char* text, size_t count) {
        const size_t fits = static_cast<size_t>(end - next) < count ? static_cast<size_t>(end - next) : count;
        std::memcpy(next, text, fits);
        next += fits;
    }
    // A terminated string, as much of it as fits. Through locals: a store through a char pointer
    // could change any member, which the compiler would otherwise load again at every character.
    void PutString(const char* text) {
        char* to = next;
        while (*text != '\0' && to != end) *to++ = *text++;
        next = to;
    }
    // The format's text from `at` to its next '%' or its end, as much of it as fits; returns where
    // it stopped.
    const char* PutText(const char* at) {
        char* to = next;
        for (; *at != '%' && *at != '\0'; ++at) {
            if (to != end) *to++ = *at;
        }
        next = to;
        return at;
    }
    // The base is a constant of each call, so that the compiler divides by multiplying.
    template <unsigned base>
    void PutNumber(std::uintmax_t value, bool upper = false) {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char text[24];  // the octal digits of 64 bits, with room to spare
        char* first = text + sizeof(text);
        do {
            *--first = digits[value % base];
            value /= base;
        } while (value != 0);
        Put(first, static_cast<size_t>(text + sizeof(text) - first));
    }
    size_t Written() const { return static_cast<size_t>(next - start); }
    void Terminate() { *next = '\0'; }

private:
    char* const start;
    char* next;
    char* const end;
};

}  // namespace

bool ExpandQuickly(char* out, size_t room, const char* format, va_list arguments, size_t* length) {
    // One pass over the format: a directive that is not a quick one ends it there.
    Output output(out, room - 1);
    for (const char* at = format;;) {
        at = output.PutText(at);
        if (*at == '\0') break;
        Size size;
        char conversion;
        at = ReadDirective(at + 1, &size, &conversion);
        if (at == nullptr) return false;
        switch (conversion) {
            case 'd':
            case 'i': {
                const std::intmax_t value = ReadSigned(size, arguments);
                if (value < 0) output.Put('-');
                // The magnitude in unsigned arithmetic: right for the most negative value too.
                const std::uintmax_t magnitude = static_cast<std::uintmax_t>(value);
                output.PutNumber<10>(value < 0 ? 0 - magnitude : magnitude);
                break;
            }
            case 'u':
                output.PutNumber<10>(ReadUnsigned(size, arguments));
                break;
            case 'x':
            case 'X':
                output.PutNumber<16>(ReadUnsigned(size, arguments), conversion == 'X');
                break;
            case 'o':
                output.PutNumber<8>(ReadUnsigned(size, arguments));
                break;
            case 'c':
                output.Put(static_cast<char>(static_cast<unsigned char>(va_arg(arguments, int))));
                break;
            case 's': {
                const char* text = va_arg(arguments, const char*);
                output.PutString(text != nullptr ? text : "(null)");
                break;
            }
            default:  // '%'
                output.Put('%');
                break;
        }
    }
    output.Terminate();
    *length = output.Written();
    return true;
}

}  // namespace UtilsLib
