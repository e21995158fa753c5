"""The file tools and the change tracker on a real workspace folder."""

import asyncio
import os
import stat
import tracemalloc

import pytest

from tulm_kernel.core import change_tracker as tracker_module
from tulm_kernel.core.change_tracker import ChangeTracker
from tulm_kernel.tools.base import ToolContext
from tulm_kernel.tools.builtin import FileEditTool, GlobTool, ReadTool, WriteTool
from tulm_kernel.tools.builtin import fileedit_tool as fileedit_module
from tulm_kernel.tools.builtin import read_tool as read_module

MIB = 1024 * 1024


@pytest.fixture
def ws(tmp_path):
    root = tmp_path / "ws"
    root.mkdir()
    return root


@pytest.fixture
def ctx(ws):
    return ToolContext(workspace_root=ws, change_tracker=ChangeTracker(ws))


def call(tool, ctx, **args):
    return asyncio.run(tool.execute("c1", args, ctx))


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def leftovers(folder):
    return [p.name for p in folder.iterdir() if p.name.endswith(".tmp")]


# -- write and the tracker -----------------------------------------------------------

def test_write_creates_then_overwrites_with_diff(ctx, ws):
    result = call(WriteTool(), ctx, path="a/b/c.txt", content="one\ntwo\n")
    assert (result.is_error, result.content) == (False, "成功创建新文件: a/b/c.txt (8 字符)")
    target = ws / "a" / "b" / "c.txt"
    assert target.read_bytes() == b"one\ntwo\n"
    assert mode(target) == 0o666 & ~tracker_module._umask()
    result = call(WriteTool(), ctx, path=str(target), content="one\n2\n")
    assert result.content == f"成功覆盖已存在文件: {target} (6 字符)"
    diff = result.metadata["diff"]
    assert diff.startswith(f"--- {target} (before)\n+++ {target} (after)\n")
    assert "-two\n+2\n" in diff
    assert leftovers(target.parent) == []


@pytest.mark.parametrize("case", ["content too large", "target too large", "target not UTF-8", "replace fails"])
def test_refused_writes_leave_the_target_alone(ctx, ws, monkeypatch, case):
    target = ws / "t.txt"
    old = b"old content\n"
    content = "new"
    if case == "content too large":
        content = "x" * (11 * MIB)
        expected = f"写入文件失败: 写入内容大小超过 10MB 限制: {11 * MIB} 字节"
    elif case == "target too large":
        old = b"y" * (10 * MIB + 1)
        expected = f"写入文件失败: 目标文件已有大小超过 10MB: {target}"
    elif case == "target not UTF-8":
        old = b"caf\xe9\n"
        expected = f"写入文件失败: 目标文件不是有效的 UTF-8 文本文件: {target}"
    else:
        def broken(src, dst):
            raise OSError("disk on fire")
        monkeypatch.setattr(tracker_module.os, "replace", broken)
        expected = "写入文件失败: disk on fire"
    target.write_bytes(old)
    result = call(WriteTool(), ctx, path="t.txt", content=content)
    assert (result.is_error, result.content) == (True, expected)
    assert target.read_bytes() == old
    assert leftovers(ws) == [] and ctx.change_tracker.get_history() == []


@pytest.mark.parametrize("bits", [0o755, 0o600, 0o640])
def test_existing_files_keep_their_mode(ctx, ws, bits):
    script = ws / "run.sh"
    script.write_text("#!/bin/sh\necho old\n")
    os.chmod(script, bits)
    assert not call(FileEditTool(), ctx, path="run.sh", old_str="echo old", new_str="echo new").is_error
    assert mode(script) == bits
    assert not call(WriteTool(), ctx, path="run.sh", content="#!/bin/sh\n").is_error
    assert mode(script) == bits


def test_undo_restores_every_byte(ws):
    tracker = ChangeTracker(ws)
    crlf = ws / "dos.txt"
    crlf.write_bytes(b"a\r\nb\r\n")
    tracker.atomic_write("dos.txt", "replaced\n")
    tracker.atomic_write("fresh.txt", "new\n")
    assert [r.existed_before for r in tracker.get_history()] == [True, False]
    assert tracker.undo_last().path == str(ws / "fresh.txt")
    assert not (ws / "fresh.txt").exists()
    tracker.undo_last()
    assert crlf.read_bytes() == b"a\r\nb\r\n"
    assert tracker.undo_last() is None


def test_write_without_tracker(ws):
    result = call(WriteTool(), ToolContext(workspace_root=ws), path="x/y.txt", content="hi")
    assert result.content == "成功写入文件: x/y.txt" and (ws / "x" / "y.txt").read_text() == "hi"


# -- fileedit --------------------------------------------------------------------------

@pytest.mark.parametrize("original,old,new,expected", [
    (b"alpha\nbeta\n", "beta", "gamma", b"alpha\ngamma\n"),
    # A CRLF file: the snippet sent with line feeds matches, only its bytes change.
    (b"one\r\ntwo\r\nthree\r\n", "one\ntwo", "uno\ndos", b"uno\r\ndos\r\nthree\r\n"),
    # A CRLF file where the snippet matches as given keeps the snippet as given.
    (b"one\r\ntwo\r\n", "two\r\n", "2\r\n", b"one\r\n2\r\n"),
    # Mixed endings elsewhere are untouched.
    (b"a\nb\r\nc\rd\n", "c", "C", b"a\nb\r\nC\rd\n"),
])
def test_fileedit_changes_only_the_snippet(ctx, ws, original, old, new, expected):
    target = ws / "f.txt"
    target.write_bytes(original)
    result = call(FileEditTool(), ctx, path="f.txt", old_str=old, new_str=new)
    assert (result.is_error, result.content) == (False, "成功编辑文件: f.txt")
    assert target.read_bytes() == expected
    assert result.metadata["diff"]


@pytest.mark.parametrize("content,args,message", [
    (b"x = 1\nx = 1\n", {"old_str": "x = 1", "new_str": "y"},
     "错误: old_str 在目标文件中出现了 2 次，无法精确定位。请提供更多上下文行使其具有唯一性。"),
    (b"a\r\nb\r\na\r\nb\r\n", {"old_str": "a\nb", "new_str": "c"},
     "错误: old_str 在目标文件中出现了 2 次，无法精确定位。请提供更多上下文行使其具有唯一性。"),
    (b"abc\n", {"old_str": "zzz", "new_str": "y"},
     "错误: old_str 在目标文件中未找到匹配项。请先使用 read 工具确认当前文件内容。"),
    (b"abc\n", {"old_str": "", "new_str": "y"}, "错误: old_str 不能为空"),
    (b"caf\xe9\n", {"old_str": "caf", "new_str": "y"}, "读取文件内容失败: "),
    (b"z" * (10 * MIB + 1), {"old_str": "z", "new_str": "y"}, "错误: 文件大小超过 10MB 保护上限"),
])
def test_fileedit_refusals_change_nothing(ctx, ws, content, args, message):
    target = ws / "f.txt"
    target.write_bytes(content)
    result = call(FileEditTool(), ctx, path="f.txt", **args)
    assert result.is_error and result.content.startswith(message)
    assert target.read_bytes() == content


def test_fileedit_target_checks(ctx, ws):
    (ws / "d").mkdir()
    assert call(FileEditTool(), ctx, path="", old_str="a", new_str="b").content == "错误: path 不能为空"
    assert call(FileEditTool(), ctx, path="nope", old_str="a", new_str="b").content == \
        f"错误: 目标文件不存在: {ws / 'nope'}"
    assert call(FileEditTool(), ctx, path="d", old_str="a", new_str="b").content == \
        f"错误: 目标不是常规文件: {ws / 'd'}"


def test_a_file_that_grew_after_its_size_check_is_not_read_whole(ctx, ws, monkeypatch):
    # The size check passes (as for a file that grew right after it); the
    # read itself still stops at the limit.
    monkeypatch.setattr(fileedit_module, "MAX_FILE_SIZE_BYTES", 100 * MIB)
    target = ws / "growing.txt"
    target.write_bytes(b"a" * (10 * MIB + 1))
    result = call(FileEditTool(), ctx, path="growing.txt", old_str="a", new_str="b")
    assert (result.is_error, result.content) == (True, "错误: 文件大小超过 10MB 保护上限")
    assert target.stat().st_size == 10 * MIB + 1


# -- read ---------------------------------------------------------------------------

def test_read_windows(ctx, ws):
    (ws / "big.txt").write_text("".join(f"line {i}\n" for i in range(1, 3001)))
    result = call(ReadTool(), ctx, path="big.txt", offset=0, limit=5000)
    lines = result.content.split("\n")
    assert lines[0] == "File: big.txt (Showing lines 1-2000 of 3000)"
    assert lines[1] == "     1: line 1" and lines[-1] == "  2000: line 2000" and len(lines) == 2001
    result = call(ReadTool(), ctx, path="big.txt", offset=2999)
    assert result.content == "File: big.txt (Showing lines 2999-3000 of 3000)\n  2999: line 2999\n  3000: line 3000"
    assert call(ReadTool(), ctx, path="big.txt", offset=3001).content == "文件共有 3000 行，起始行 3001 超出范围。"
    assert call(ReadTool(), ctx, path="big.txt", limit=0).content.endswith("(Showing lines 1-1 of 3000)\n     1: line 1")
    (ws / "empty.txt").write_bytes(b"")
    assert call(ReadTool(), ctx, path="empty.txt").content == "文件共有 0 行，起始行 1 超出范围。"


def test_read_latin1_and_errors(ctx, ws):
    (ws / "latin.txt").write_bytes(b"caf\xe9\n\xff\n")
    assert call(ReadTool(), ctx, path="latin.txt").content.split("\n")[1:] == ["     1: café", "     2: ÿ"]
    (ws / "d").mkdir()
    assert call(ReadTool(), ctx, path="missing").content == f"错误: 文件不存在: {ws / 'missing'}"
    assert call(ReadTool(), ctx, path="d").content == f"错误: 目标路径不是常规文件: {ws / 'd'}"
    assert call(ReadTool(), ctx, path="").content == "错误: path 不能为空"


@pytest.mark.parametrize("text", [
    "a\r\nb\rc\nd\u2028e\x0bf\x85g",
    "x" * 25 + "\r\n" + "é" * 10 + "\r",
    "no newline at all " * 5,
    "\n\n\r\n\r\r",
])
def test_streamed_read_counts_lines_like_splitlines(ws, monkeypatch, text):
    # Tiny chunks put every boundary (a split "\r\n", a split character) at a seam.
    monkeypatch.setattr(read_module, "CHUNK_BYTES", 3)
    path = ws / "f.txt"
    path.write_bytes(text.encode("utf-8"))
    total, lines = read_module.read_window(path, 1, 2000)
    assert (total, lines) == (len(text.splitlines()), text.splitlines())


def capped(line):
    return line if len(line) <= 2000 else f"{line[:2000]} ... [Line truncated: omitted {len(line) - 2000} characters]"


@pytest.mark.parametrize("text,offset,limit", [
    ("a" * 5000, 1, 10),
    ("short\n" + "é" * 2001 + "\r\n" + "b" * 2000 + "\n" + "c" * 9000, 1, 2000),
    ("x\n" * 50 + "y" * 7000 + "\n" + "z" * 3000, 51, 1),
    ("\u2028".join("w" * 2500 for _ in range(20)), 3, 4),
], ids=["one-line", "mixed", "window", "separators"])
def test_read_caps_every_line(ws, monkeypatch, text, offset, limit):
    monkeypatch.setattr(read_module, "CHUNK_BYTES", 777)
    path = ws / "f.txt"
    path.write_bytes(text.encode("utf-8"))
    lines = text.splitlines()
    assert read_module.read_window(path, offset, limit) == (len(lines), [capped(x) for x in lines[offset - 1:][:limit]])


def test_a_huge_single_line_costs_one_piece_of_memory(ctx, ws):
    path = ws / "one-line.txt"
    with open(path, "wb") as f:
        for _ in range(30):
            f.write(b"q" * MIB)
    tracemalloc.start()
    try:
        result = call(ReadTool(), ctx, path="one-line.txt")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert result.content == ("File: one-line.txt (Showing lines 1-1 of 1)\n     1: " + "q" * 2000
                              + f" ... [Line truncated: omitted {30 * MIB - 2000} characters]")
    assert peak < 8 * MIB


# -- glob ---------------------------------------------------------------------------

def test_glob_lists_in_walk_order_up_to_300(ctx, ws):
    for i in range(10):
        folder = ws / f"d{i}"
        folder.mkdir()
        for j in range(100):
            (folder / f"f{j}.txt").write_text("")
    result = call(GlobTool(), ctx, pattern="**/*")
    lines = result.content.split("\n")
    assert lines[0] == "共匹配到 300 个文件/目录:" and len(lines) == 301
    assert all(not line.startswith("/") for line in lines[1:])


def test_glob_forms(ctx, ws, tmp_path):
    (ws / "src" / ".hidden").mkdir(parents=True)
    (ws / "src" / "a.py").write_text("")
    (ws / "src" / ".hidden" / "b.py").write_text("")
    (tmp_path / "outside.py").write_text("")
    assert sorted(call(GlobTool(), ctx, pattern="**/*.py").content.split("\n")[1:]) == [
        "src/.hidden/b.py", "src/a.py"]
    assert sorted(call(GlobTool(), ctx, pattern="*", directory="src").content.split("\n")[1:]) == [
        "src/.hidden/", "src/a.py"]
    assert call(GlobTool(), ctx, pattern="../*.py").content.split("\n")[1:] == [str(tmp_path / "outside.py")]
    assert call(GlobTool(), ctx, pattern="*.rs").content == "未找到匹配的文件。"
    missing = call(GlobTool(), ctx, pattern="*", directory="nope")
    assert (missing.is_error, missing.content) == (True, f"错误: 目录不存在: {ws / 'nope'}")
    assert call(GlobTool(), ctx, pattern="").content == "错误: pattern 不能为空"
