-- Wireshark dissector of the velmo link recorder's traces (pcapng, link type
-- USER12; the layout is linktrace/FORMAT.md). Load it for one run with
--   tshark -X lua_script:velmolink.lua -r TRACE.pcapng
-- or copy it into Wireshark's personal plugins folder
-- (~/.local/lib/wireshark/plugins/) to have it always.

local p = Proto("velmolink", "VelmoOs link record")

local kinds = {
  [1] = "session", [2] = "inquiry", [3] = "alloc", [4] = "free", [5] = "msg", [6] = "evt",
  [7] = "notify", [8] = "request", [9] = "reply", [10] = "map", [11] = "info", [12] = "drops",
}

-- The "tolva" file service's requests; 20 is named after its handler.
local opcodes = {
  [0] = "getcwd", [1] = "getattr", [2] = "setattr", [3] = "mkdir", [4] = "opendir", [5] = "readdir",
  [6] = "releasedir", [7] = "seekdir", [8] = "chdir", [9] = "rmdir", [10] = "open", [11] = "read",
  [12] = "write", [13] = "lseek", [14] = "unlink", [15] = "release", [16] = "rename", [17] = "flush",
  [18] = "truncate", [19] = "tell", [20] = "fcntl", [21] = "diskinfo", [22] = "mount", [23] = "umount",
  [24] = "diskread", [25] = "diskwrite", [26] = "format", [27] = "del", [38] = "freeIbuf",
  [40] = "version", [41] = "sync",
}

-- Linux's error numbers.
local errors = {
  [1]="EPERM", [2]="ENOENT", [3]="ESRCH", [4]="EINTR", [5]="EIO", [6]="ENXIO", [7]="E2BIG", [8]="ENOEXEC",
  [9]="EBADF", [10]="ECHILD", [11]="EAGAIN", [12]="ENOMEM", [13]="EACCES", [14]="EFAULT", [15]="ENOTBLK",
  [16]="EBUSY", [17]="EEXIST", [18]="EXDEV", [19]="ENODEV", [20]="ENOTDIR", [21]="EISDIR", [22]="EINVAL",
  [23]="ENFILE", [24]="EMFILE", [25]="ENOTTY", [26]="ETXTBSY", [27]="EFBIG", [28]="ENOSPC", [29]="ESPIPE",
  [30]="EROFS", [31]="EMLINK", [32]="EPIPE", [33]="EDOM", [34]="ERANGE", [35]="EDEADLK", [36]="ENAMETOOLONG",
  [37]="ENOLCK", [38]="ENOSYS", [39]="ENOTEMPTY", [40]="ELOOP", [42]="ENOMSG", [43]="EIDRM", [44]="ECHRNG",
  [45]="EL2NSYNC", [46]="EL3HLT", [47]="EL3RST", [48]="ELNRNG", [49]="EUNATCH", [50]="ENOCSI", [51]="EL2HLT",
  [52]="EBADE", [53]="EBADR", [54]="EXFULL", [55]="ENOANO", [56]="EBADRQC", [57]="EBADSLT", [59]="EBFONT",
  [60]="ENOSTR", [61]="ENODATA", [62]="ETIME", [63]="ENOSR", [64]="ENONET", [65]="ENOPKG", [66]="EREMOTE",
  [67]="ENOLINK", [68]="EADV", [69]="ESRMNT", [70]="ECOMM", [71]="EPROTO", [72]="EMULTIHOP", [73]="EDOTDOT",
  [74]="EBADMSG", [75]="EOVERFLOW", [76]="ENOTUNIQ", [77]="EBADFD", [78]="EREMCHG", [79]="ELIBACC",
  [80]="ELIBBAD", [81]="ELIBSCN", [82]="ELIBMAX", [83]="ELIBEXEC", [84]="EILSEQ", [85]="ERESTART",
  [86]="ESTRPIPE", [87]="EUSERS", [88]="ENOTSOCK", [89]="EDESTADDRREQ", [90]="EMSGSIZE", [91]="EPROTOTYPE",
  [92]="ENOPROTOOPT", [93]="EPROTONOSUPPORT", [94]="ESOCKTNOSUPPORT", [95]="EOPNOTSUPP", [96]="EPFNOSUPPORT",
  [97]="EAFNOSUPPORT", [98]="EADDRINUSE", [99]="EADDRNOTAVAIL", [100]="ENETDOWN", [101]="ENETUNREACH",
  [102]="ENETRESET", [103]="ECONNABORTED", [104]="ECONNRESET", [105]="ENOBUFS", [106]="EISCONN", [107]="ENOTCONN",
  [108]="ESHUTDOWN", [109]="ETOOMANYREFS", [110]="ETIMEDOUT", [111]="ECONNREFUSED", [112]="EHOSTDOWN",
  [113]="EHOSTUNREACH", [114]="EALREADY", [115]="EINPROGRESS", [116]="ESTALE", [117]="EUCLEAN", [118]="ENOTNAM",
  [119]="ENAVAIL", [120]="EISNAM", [121]="EREMOTEIO", [122]="EDQUOT", [123]="ENOMEDIUM", [124]="EMEDIUMTYPE",
  [125]="ECANCELED", [126]="ENOKEY", [127]="EKEYEXPIRED", [128]="EKEYREVOKED", [129]="EKEYREJECTED",
  [130]="EOWNERDEAD", [131]="ENOTRECOVERABLE", [132]="ERFKILL", [133]="EHWPOISON", 
}

-- Request words that address a NUL-terminated path, by opcode.
local path_words = {
  [1] = {1}, [3] = {1}, [4] = {1}, [8] = {1}, [9] = {1}, [10] = {1}, [14] = {1}, [16] = {1, 2}, [18] = {2},
}

local f = p.fields
f.kind = ProtoField.uint8("velmolink.kind", "Kind", base.DEC, kinds)
f.flags = ProtoField.uint8("velmolink.flags", "Flags", base.HEX)
f.seq = ProtoField.uint32("velmolink.seq", "Sequence")
f.tid = ProtoField.uint32("velmolink.tid", "Thread")
f.result = ProtoField.int32("velmolink.result", "Result")
f.handle = ProtoField.int32("velmolink.handle", "Handle or channel")
f.arg = ProtoField.uint32("velmolink.arg", "Class or size")
f.timeout = ProtoField.uint32("velmolink.timeout", "Time-out (ms)")
f.duration = ProtoField.uint32("velmolink.duration", "Time in the call (us)")
f.service = ProtoField.stringz("velmolink.service", "Service")
f.word = ProtoField.uint32("velmolink.word", "Word", base.HEX)
f.answer = ProtoField.uint32("velmolink.answer", "Answer word", base.HEX)
f.block_addr = ProtoField.uint32("velmolink.block.addr", "Block address", base.HEX)
f.block_len = ProtoField.uint32("velmolink.block.length", "Block length")
f.block_word = ProtoField.uint8("velmolink.block.word", "Addressed by word")
f.block_bytes = ProtoField.bytes("velmolink.block.bytes", "Bytes")
f.text = ProtoField.string("velmolink.text", "Text")
f.opcode = ProtoField.uint16("velmolink.tolva.opcode", "Opcode", base.DEC, opcodes)
f.status = ProtoField.int32("velmolink.tolva.status", "Status")
f.error = ProtoField.int32("velmolink.tolva.error", "Error", base.DEC, errors)
f.path = ProtoField.string("velmolink.tolva.path", "Path")

-- The text up to its NUL in a block's bytes.
local function cstring(range)
  local s = range:raw()
  local nul = s:find("\0", 1, true)
  return nul and s:sub(1, nul - 1) or s
end

function p.dissector(tvb, pinfo, tree)
  if tvb:len() < 72 then return 0 end
  pinfo.cols.protocol = "VELMOLINK"
  local t = tree:add(p, tvb())
  local kind = tvb(0, 1):uint()
  local header = tvb(2, 2):le_uint()
  local words, answers, nblocks = tvb(32, 1):uint(), tvb(33, 1):uint(), tvb(34, 2):le_uint()
  t:add(f.kind, tvb(0, 1))
  t:add(f.flags, tvb(1, 1))
  t:add_le(f.seq, tvb(4, 4))
  t:add_le(f.tid, tvb(8, 4))
  t:add_le(f.result, tvb(12, 4))
  t:add_le(f.handle, tvb(16, 4))
  t:add_le(f.arg, tvb(20, 4))
  t:add_le(f.timeout, tvb(24, 4))
  t:add_le(f.duration, tvb(28, 4))
  t:add(f.service, tvb(40, 32))
  local service = tvb(40, 32):stringz()
  local at = header
  local first = at
  for i = 0, words - 1 do
    if at + 4 > tvb:len() then return at end
    t:add_le(f.word, tvb(at, 4)):prepend_text("[" .. i .. "] ")
    at = at + 4
  end
  for i = 0, answers - 1 do
    if at + 4 > tvb:len() then return at end
    t:add_le(f.answer, tvb(at, 4)):prepend_text("[" .. i .. "] ")
    at = at + 4
  end
  local blocks = {}
  for _ = 1, nblocks do
    if at + 12 > tvb:len() then break end
    local len = tvb(at + 4, 4):le_uint()
    local word = tvb(at + 9, 1):uint()
    local b = t:add(p, tvb(at, 12 + len), "Block")
    b:add_le(f.block_addr, tvb(at, 4))
    b:add_le(f.block_len, tvb(at + 4, 4))
    b:add(f.block_word, tvb(at + 9, 1))
    if len > 0 and at + 12 + len <= tvb:len() then
      if kind == 1 then b:add(f.text, tvb(at + 12, len)) else b:add(f.block_bytes, tvb(at + 12, len)) end
      if tvb(at + 8, 1):uint() == 0 then blocks[word] = tvb(at + 12, len) end
    end
    at = at + 12 + len + (4 - len % 4) % 4
  end

  local info = kinds[kind] or "?"
  if service ~= "" then info = info .. " " .. service end
  if service == "tolva" and (kind == 8 or kind == 9) and words >= 3 and tvb(12, 4):le_int() == 0 then
    local op = tvb(first, 2):le_uint()
    local ft = t:add(p, tvb(first, 4 * words), "File service " .. (kind == 8 and "request" or "reply"))
    ft:add_le(f.opcode, tvb(first, 2))
    info = info .. " " .. (opcodes[op] or ("opcode " .. op))
    if kind == 8 then
      for _, w in ipairs(path_words[op] or {}) do
        local blk = blocks[w]
        if blk then
          local path = cstring(blk)
          ft:add(f.path, blk, path)
          info = info .. " \"" .. path .. "\""
        end
      end
    else
      local status = tvb(first + 4, 4):le_int()
      ft:add_le(f.status, tvb(first + 4, 4))
      if status ~= 0 then
        ft:add_le(f.error, tvb(first + 8, 4))
        local e = tvb(first + 8, 4):le_int()
        info = info .. " " .. status .. " " .. (errors[e] or tostring(e))
      else
        info = info .. " ok"
      end
    end
  end
  pinfo.cols.info = info
  return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER12, p)
