// The fixed list of common passwords that a new password may not equal.
#include "auth/password.hpp"

namespace auth::password {

// check_policy compares a password with these entries last, byte for byte and with case, so
// "password1!" does not match "Password1!". Entries of one or two character classes, such as
// "123456" or "1234qwer", are already refused by its class rule; the mixed ones, such as
// "Admin@123", are those this list can decide. The array size is part of the type: with more than
// 128 entries the code does not compile, so change the number here and in the declaration
// together.
const std::array<std::string_view, 128> common_passwords = {
    "123456", "password", "12345678", "qwerty", "123456789", "12345", "1234", "111111",
    "1234567", "dragon", "123123", "baseball", "abc123", "football", "monkey", "letmein",
    "shadow", "master", "666666", "qwertyuiop", "123321", "mustang", "1234567890", "michael",
    "654321", "superman", "1qaz2wsx", "7777777", "121212", "000000", "qazwsx", "123qwe",
    "killer", "trustno1", "jordan", "jennifer", "zxcvbnm", "asdfgh", "hunter", "buster",
    "soccer", "harley", "batman", "andrew", "tigger", "sunshine", "iloveyou", "2000",
    "charlie", "robert", "thomas", "hockey", "ranger", "daniel", "starwars", "klaster",
    "112233", "george", "computer", "michelle", "jessica", "pepper", "1111", "zxcvbn",
    "555555", "11111111", "131313", "freedom", "777777", "pass", "maggie", "159753",
    "aaaaaa", "ginger", "princess", "joshua", "cheese", "amanda", "summer", "love",
    "ashley", "nicole", "chelsea", "biteme", "matthew", "access", "yankees", "987654321",
    "dallas", "austin", "thunder", "taylor", "matrix", "william", "corvette", "hello",
    "martin", "heather", "secret", "fucker", "merlin", "diamond", "1234qwer", "gfhjkm",
    "Password1234!", "P@ssw0rd", "Password1!", "Welcome1!", "Admin@123", "Qwerty123!", "Password123!", "Letmein1!",
    "Password!", "Welcome123!", "Hello123!", "Spring2024!", "Summer2024!", "Winter2024!", "Autumn2024!", "Spring2025!",
    "Summer2025!", "Winter2025!", "Spring2026!", "Summer2026!", "Changeme1!", "Default1!", "Test1234!", "Demo1234!",
};

}  // namespace auth::password
