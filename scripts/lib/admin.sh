# The development administrator's sign-in, shared by scripts/dev and scripts/dev-tour (sourced).
# The administrative routes that change hosts, runtimes and backups pass a session of the admin
# listener only (no API token can hold their scopes), so both scripts sign in as the
# administrator the way the panel's page does: e-mail, password and a TOTP code.
#
# The sign-in file (scripts/dev-tour SETUP_URL writes it once the first-run setup is done, mode
# 600 beside the stack's other development keys) holds one line: e-mail, password, TOTP secret
# (base32). It is the throwaway administrator of a local stack; nothing of a real panel.

# hv_totp SECRET: the six-digit code of now (RFC 6238: HMAC-SHA-1, 30 s steps).
hv_totp() {
  python3 - "$1" <<'PY'
import base64, hashlib, hmac, struct, sys, time
secret = sys.argv[1].upper()
key = base64.b32decode(secret + "=" * (-len(secret) % 8))
digest = hmac.new(key, struct.pack(">Q", int(time.time()) // 30), hashlib.sha1).digest()
offset = digest[-1] & 15
print("%06d" % ((struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF) % 1000000))
PY
}

# hv_admin_sign_in PORT FILE: signs in on the admin listener at 127.0.0.1:PORT with the sign-in
# FILE and prints the curl arguments that carry the session (its cookie and the CSRF header),
# one a line. A TOTP code is taken once: when this step's code was already used (by the other
# script a moment ago), the next step's is sent. Fails with the answer on standard error.
hv_admin_sign_in() {
  local port=$1 file=$2 email password secret body headers code session csrf attempt
  read -r email password secret < "$file" || return 1
  headers=$(mktemp)
  for attempt in 1 2; do
    [[ $attempt -eq 2 ]] && sleep $((31 - $(date +%s) % 30))
    body=$(jq -nc --arg e "$email" --arg p "$password" --arg c "$(hv_totp "$secret")" \
      '{email:$e, password:$p, totp_code:$c}')
    code=$(curl -sS -m 60 -D "$headers" -o "$headers.body" -w '%{http_code}' -H 'content-type: application/json' \
      -H 'accept: application/json' -H 'x-forwarded-proto: https' --data "$body" \
      "http://127.0.0.1:$port/api/public/v1/auth/login") || code=000
    [[ $code == 200 ]] && break
  done
  if [[ $code != 200 ]]; then
    printf 'administrator sign-in as %s: HTTP %s %s\n' "$email" "$code" "$(cat "$headers.body" 2>/dev/null)" >&2
    rm -f "$headers" "$headers.body"
    return 1
  fi
  session=$(sed -n 's/^set-cookie: hv_session_admin=\([^;]*\).*/\1/Ip' "$headers" | tr -d '\r' | head -1)
  csrf=$(sed -n 's/^set-cookie: hv_csrf=\([^;]*\).*/\1/Ip' "$headers" | tr -d '\r' | head -1)
  rm -f "$headers" "$headers.body"
  [[ -n $session && -n $csrf ]] || { echo "administrator sign-in: no session cookie" >&2; return 1; }
  printf '%s\n' -H "cookie: hv_session_admin=$session; hv_csrf=$csrf" -H "x-csrf-token: $csrf"
}
