"""The files of the lab's mesh: names drawn from Japanese and ASCII words and common
extensions, a few popular files on several nodes, most on one."""

import hashlib
import os
import random

JAPANESE = """
音楽 映画 アニメ ライブ 東京 大阪 京都 夏 冬 春 秋 桜 海 山 空 星 月 花火 祭り 旅行 写真 日記
小説 漫画 歌 恋 夢 猫 犬 電車 料理 寿司 野球 将棋 囲碁 講座 入門 完全版 特集 第一話 第二話
最終回 新作 名曲 合唱 演奏 ピアノ ギター 太鼓 弦楽 交響曲 自主制作 記録 放送 番組 天気 地図
辞書 教科書 試験 合法 素材 壁紙 効果音 朗読 落語 漫才 攻略 設定集 原画 高画質 字幕 吹替 予告編
総集編 未公開 特典 限定 初回 録音 練習 本番 体操 散歩 読書 青空 夕焼け 雪 雨 風 森 川 駅 港 城
寺 神社 温泉 故郷 学校 図書館 研究 論文 資料 集会 発表 講演 記念 誕生日 結婚式 卒業 同窓会 昭和
平成 令和 北海道 沖縄 富士山 新幹線 商店街 花見 紅葉 風鈴 浴衣 盆踊り 年賀状 大晦日 正月 節分
""".split()

ASCII = """
live concert remix demo final mix acoustic session tour best album single cover original
instrumental karaoke soundtrack opening ending trailer episode season movie drama music video
photo wallpaper manual guide tutorial lecture notes backup archive project sample draft report
paper thesis data scan book novel comic poem story travel tokyo osaka kyoto summer winter spring
autumn night morning sunset ocean mountain river forest city train station festival fireworks
garden cat dog bird piano guitar drums violin jazz rock pop classic techno ambient folk blues
vocal chorus studio home field recording rehearsal version edition remaster extended short full
vol disc side bonus rare unreleased special collection complete selection memories diary letter
journey dream light shadow star moon rain snow wind harbor castle temple shrine onsen school
library lab paper talk anniversary birthday wedding reunion
""".split()

EXTENSIONS = [".mp3", ".ogg", ".flac", ".wav", ".avi", ".mpg", ".mp4", ".mkv", ".zip", ".rar",
              ".jpg", ".png", ".txt", ".pdf", ".lzh"]


def _drop_contained(words):
    # A word that is part of another ("art" in "party") would make a search for it find more
    # than the names drawn with it; such words are left out of the vocabulary.
    unique = sorted(set(words))
    return [w for w in unique if not any(w != other and w in other for other in unique)]


VOCABULARY = _drop_contained(JAPANESE + ASCII)


class LibraryFile:
    """One file of the mesh: its name, the words it was named from, its bytes' hash."""

    def __init__(self, name, words, size, seed, popular=False):
        self.name = name
        self.words = words
        self.size = size
        self.seed = seed
        self.popular = popular
        self.hash = hashlib.md5(self.content()).hexdigest()

    def content(self):
        # Made again from its seed wherever it is written, so that every copy is the same file.
        return random.Random(self.seed).randbytes(self.size)

    def write(self, folder):
        path = os.path.join(folder, self.name)
        with open(path, "wb") as f:
            f.write(self.content())
        return path


class Namer:
    """Draws file names that no other file of the run has."""

    def __init__(self, rng):
        self.rng = rng
        self.used = set()
        self.words_used = set()

    def draw(self):
        while True:
            count = self.rng.choice((3, 3, 4))
            words = self.rng.sample(VOCABULARY, count)
            joiner = self.rng.choice((" ", "_", " - "))
            name = joiner.join(words)
            if self.rng.random() < 0.4:
                name += f" {self.rng.randint(1, 99):02d}"
            name += self.rng.choice(EXTENSIONS)
            if name not in self.used:
                self.used.add(name)
                self.words_used.update(words)
                return name, words

    def absent_words(self):
        """Two words that no file of the run is named with: a search that can find nothing."""
        while True:
            words = [f"{self.rng.choice(VOCABULARY)}{self.rng.randint(1000, 9999)}",
                     self.rng.choice(VOCABULARY)]
            if words[0] not in self.words_used:
                return words


def small_file(namer, rng, popular=False):
    name, words = namer.draw()
    size = rng.randint(8 * 1024, 48 * 1024) if popular else rng.randint(1024, 6 * 1024)
    return LibraryFile(name, words, size, rng.getrandbits(64), popular)


def large_file(namer, rng, mib):
    name, words = namer.draw()
    return LibraryFile(name, words, int(mib * 1024 * 1024), rng.getrandbits(64), True)


def search_words(library_file, rng):
    """The words a user would type to find the file: two of its name's words."""
    return rng.sample(library_file.words, 2)
