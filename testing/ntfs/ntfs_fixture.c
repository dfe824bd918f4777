/*
 * ntfs-fixture: builds NTFS test volumes that the ntfs-3g command-line tools
 * cannot make (directories, hard links, DOS names, deletions, sparse files,
 * attribute lists, reparse points, compressed files, a fragmented $MFT).
 *
 * Test-only: it links libntfs-3g (GPL) and must never be linked into a
 * product library or program.
 *
 *   ntfs-fixture IMAGE < commands
 *
 * One command per line, fields separated by blanks (paths have no blanks):
 *   mkdir PATH
 *   file PATH SIZE SEED          data from a deterministic generator
 *   write PATH OFF LEN SEED      creates PATH when missing; holes stay sparse
 *   truncate PATH SIZE
 *   compressed PATH SIZE SEED    a file with NTFS compression
 *   link EXISTING NEWPATH        hard link
 *   dosname PATH SHORT           sets the DOS (8.3) name of PATH
 *   delete PATH
 *   reparse PATH TAG [LEN]       reparse point with TAG (hex) and LEN data
 *                                bytes (8 by default; large ones make the
 *                                reparse attribute non-resident)
 *   streams PATH N               N named streams of 64 bytes each
 *   many DIR PREFIX N SIZE       N files DIR/PREFIXnnnnnn of SIZE bytes
 *   fragmft DIR N                grows the $MFT in N steps, filling the
 *                                clusters behind each step with file data
 *                                (files in DIR; the volume ends up full)
 *   mftstraddle K                moves the last cluster of MFT record K
 *                                elsewhere, so that the record spans two runs
 *                                (needs clusters smaller than a record)
 *   fragbitmap                   moves every cluster of the $Bitmap to a place
 *                                of its own, so that its run list is split
 *                                over extension records behind an attribute
 *                                list (needs a bitmap of a few hundred
 *                                clusters)
 */
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/lcnalloc.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/reparse.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/security.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>

static ntfs_volume *vol;

static void die(const char *what, const char *arg) {
  fprintf(stderr, "ntfs-fixture: %s %s: %s\n", what, arg ? arg : "", strerror(errno));
  if (vol) ntfs_umount(vol, FALSE);
  exit(1);
}

/* Splits PATH into its directory inode and its last name (as UTF-16). */
static ntfs_inode *open_parent(const char *path, ntfschar **uname, int *ulen) {
  char buf[4096];
  snprintf(buf, sizeof buf, "%s", path);
  char *slash = strrchr(buf, '/');
  const char *name = buf;
  ntfs_inode *dir;
  if (slash) {
    *slash = 0;
    name = slash + 1;
    dir = ntfs_pathname_to_inode(vol, NULL, buf[0] ? buf : "/");
  } else {
    dir = ntfs_pathname_to_inode(vol, NULL, "/");
  }
  if (!dir) die("open directory of", path);
  *uname = NULL;
  *ulen = ntfs_mbstoucs(name, uname);
  if (*ulen <= 0) die("name", path);
  return dir;
}

static ntfs_inode *open_path(const char *path) {
  ntfs_inode *ni = ntfs_pathname_to_inode(vol, NULL, path);
  if (!ni) die("open", path);
  return ni;
}

static ntfs_inode *create(const char *path, mode_t type) {
  ntfschar *uname;
  int ulen;
  ntfs_inode *dir = open_parent(path, &uname, &ulen);
  ntfs_inode *ni = ntfs_create(dir, const_cpu_to_le32(0), uname, ulen, type);
  if (!ni) die("create", path);
  free(uname);
  if (ntfs_inode_close(dir)) die("close directory of", path);
  return ni;
}

static void fill(unsigned char *buf, long long off, long long n, unsigned seed) {
  for (long long i = 0; i < n; i++) {
    unsigned long long k = (unsigned long long)(off + i);
    buf[i] = (unsigned char)((k * 2654435761u >> 13) ^ (k >> 9) ^ (seed * 131u));
  }
}

static void write_data(ntfs_inode *ni, long long off, long long len, unsigned seed, const char *path) {
  ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  if (!na) die("open data of", path);
  static unsigned char buf[1 << 20];
  long long done = 0;
  while (done < len) {
    long long n = len - done < (long long)sizeof buf ? len - done : (long long)sizeof buf;
    fill(buf, off + done, n, seed);
    s64 w = ntfs_attr_pwrite(na, off + done, n, buf);
    if (w != n) die("write", path);
    done += n;
  }
  ntfs_attr_close(na);
}

static void cmd_file(const char *path, long long size, unsigned seed) {
  ntfs_inode *ni = create(path, S_IFREG);
  if (size > 0) write_data(ni, 0, size, seed, path);
  if (ntfs_inode_close(ni)) die("close", path);
}

static void cmd_write(const char *path, long long off, long long len, unsigned seed) {
  ntfs_inode *ni = ntfs_pathname_to_inode(vol, NULL, path);
  if (!ni) ni = create(path, S_IFREG);
  write_data(ni, off, len, seed, path);
  if (ntfs_inode_close(ni)) die("close", path);
}

static void cmd_truncate(const char *path, long long size) {
  ntfs_inode *ni = open_path(path);
  ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  if (!na) die("open data of", path);
  if (ntfs_attr_truncate(na, size)) die("truncate", path);
  ntfs_attr_close(na);
  if (ntfs_inode_close(ni)) die("close", path);
}

static void cmd_compressed(const char *path, long long size, unsigned seed) {
  ntfs_inode *ni = create(path, S_IFREG);
  if (ntfs_attr_set_flags(ni, AT_DATA, AT_UNNAMED, 0, ATTR_IS_COMPRESSED, ATTR_COMPRESSION_MASK))
    die("compress", path);
  ni->flags |= FILE_ATTR_COMPRESSED;
  NInoFileNameSetDirty(ni);
  if (size > 0) write_data(ni, 0, size, seed, path);
  if (ntfs_inode_close(ni)) die("close", path);
}

static void cmd_link(const char *existing, const char *newpath) {
  ntfs_inode *ni = open_path(existing);
  ntfschar *uname;
  int ulen;
  ntfs_inode *dir = open_parent(newpath, &uname, &ulen);
  if (ntfs_link(ni, dir, uname, ulen)) die("link", newpath);
  free(uname);
  if (ntfs_inode_close(dir)) die("close directory of", newpath);
  if (ntfs_inode_close(ni)) die("close", existing);
}

static void cmd_dosname(const char *path, const char *shortname) {
  ntfs_inode *ni = open_path(path);
  ntfschar *uname;
  int ulen;
  ntfs_inode *dir = open_parent(path, &uname, &ulen);
  free(uname);
  /* closes both inodes */
  if (ntfs_set_ntfs_dos_name(ni, dir, shortname, strlen(shortname), 0)) die("dos name", path);
}

static void cmd_delete(const char *path) {
  ntfs_inode *ni = open_path(path);
  ntfschar *uname;
  int ulen;
  ntfs_inode *dir = open_parent(path, &uname, &ulen);
  /* closes both inodes */
  if (ntfs_delete(vol, path, ni, dir, uname, ulen)) die("delete", path);
  free(uname);
}

static void cmd_reparse(const char *path, unsigned long tag, int len) {
  ntfs_inode *ni = open_path(path);
  if (len < 0 || len > 16000) {
    errno = EINVAL;
    die("reparse data length of", path);
  }
  size_t size = 8 + (size_t)len;
  unsigned char *value = calloc(1, size);
  if (!value) die("memory for", path);
  value[0] = tag & 0xff;
  value[1] = (tag >> 8) & 0xff;
  value[2] = (tag >> 16) & 0xff;
  value[3] = (tag >> 24) & 0xff;
  value[4] = len & 0xff; /* data length */
  value[5] = (len >> 8) & 0xff;
  if (len == 8) {
    memcpy(value + 8, "corvid!!", 8);
  } else {
    fill(value + 8, 0, len, (unsigned)tag);
  }
  if (ntfs_set_ntfs_reparse_data(ni, (const char *)value, size, 0)) die("reparse", path);
  free(value);
  if (ntfs_inode_close(ni)) die("close", path);
}

static void cmd_streams(const char *path, int n) {
  ntfs_inode *ni = open_path(path);
  unsigned char data[64];
  for (int i = 0; i < n; i++) {
    char name[64];
    snprintf(name, sizeof name, "stream-with-a-rather-long-name-%04d", i);
    ntfschar *uname = NULL;
    int ulen = ntfs_mbstoucs(name, &uname);
    fill(data, 0, sizeof data, (unsigned)i);
    if (ulen <= 0 || ntfs_attr_add(ni, AT_DATA, uname, ulen, data, sizeof data)) die("stream of", path);
    free(uname);
  }
  if (ntfs_inode_close(ni)) die("close", path);
}

static void cmd_many(const char *dir, const char *prefix, long n, long long size) {
  ntfs_inode *dni = open_path(dir);
  for (long i = 0; i < n; i++) {
    char name[4200];
    snprintf(name, sizeof name, "%s%06ld", prefix, i);
    ntfschar *uname = NULL;
    int ulen = ntfs_mbstoucs(name, &uname);
    if (ulen <= 0) die("name", name);
    ntfs_inode *ni = ntfs_create(dni, const_cpu_to_le32(0), uname, ulen, S_IFREG);
    if (!ni) die("create", name);
    free(uname);
    if (size > 0) write_data(ni, 0, size, (unsigned)i, name);
    if (ntfs_inode_close_in_dir(ni, dni)) die("close", name);
  }
  if (ntfs_inode_close(dni)) die("close", dir);
}

/* Each step creates enough small files to make the $MFT grow, then a file
 * that takes the clusters right behind the $MFT's new end, so the next
 * growth has to go elsewhere. */
static void cmd_fragmft(const char *dir, int steps) {
  ntfs_inode *root = open_path(dir);
  ntfs_attr *mna = vol->mft_na;
  /* Fill the volume first, so that data has to go into the MFT zone. */
  if (ntfs_volume_get_free_space(vol)) die("free space of", "volume");
  long long keep = (long long)steps * (4 + 16) + 512;
  if (vol->free_clusters > keep) {
    ntfschar *uname = NULL;
    int ulen = ntfs_mbstoucs("mftfiller", &uname);
    ntfs_inode *ni = ntfs_create(root, const_cpu_to_le32(0), uname, ulen, S_IFREG);
    if (!ni) die("create", "mftfiller");
    free(uname);
    /* Clusters allocated without writing them, so the image stays small;
     * in steps, since one allocation does not reach into the MFT zone. */
    ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (!na) die("open data of", "mftfiller");
    long long target = (vol->free_clusters - keep) * (long long)vol->cluster_size;
    long long step = 1024LL * vol->cluster_size;
    while (na->data_size < target && step >= vol->cluster_size) {
      long long next = na->data_size + step < target ? na->data_size + step : target;
      if (ntfs_attr_truncate_solid(na, next)) step /= 2;
    }
    ntfs_attr_close(na);
    if (ntfs_inode_close_in_dir(ni, root)) die("close", "mftfiller");
  }
  long made = 0;
  for (int s = 0; s < steps; s++) {
    s64 before = mna->allocated_size;
    while (mna->allocated_size == before) {
      char name[64];
      snprintf(name, sizeof name, "mftfill%06ld", made++);
      ntfschar *uname = NULL;
      int ulen = ntfs_mbstoucs(name, &uname);
      ntfs_inode *ni = ntfs_create(root, const_cpu_to_le32(0), uname, ulen, S_IFREG);
      if (!ni) die("create", name);
      free(uname);
      if (ntfs_inode_close_in_dir(ni, root)) die("close", name);
    }
    char name[64];
    snprintf(name, sizeof name, "mftgap%04d", s);
    ntfschar *uname = NULL;
    int ulen = ntfs_mbstoucs(name, &uname);
    ntfs_inode *ni = ntfs_create(root, const_cpu_to_le32(0), uname, ulen, S_IFREG);
    if (!ni) die("create", name);
    free(uname);
    write_data(ni, 0, 4 * (long long)vol->cluster_size, (unsigned)s, name);
    if (ntfs_inode_close_in_dir(ni, root)) die("close", name);
  }
  if (ntfs_inode_close(root)) die("close", "/");
}

static void cmd_mftstraddle(long k) {
  ntfs_attr *na = vol->mft_na;
  if (ntfs_attr_map_whole_runlist(na)) die("map runlist of", "$MFT");
  long long per = vol->mft_record_size / vol->cluster_size;
  if (per < 2) {
    errno = EINVAL;
    die("mftstraddle needs clusters smaller than records", "");
  }
  VCN vcn = (VCN)k * per + per - 1; /* the record's last cluster */
  runlist *rl = na->rl;
  int n = 0, at = -1;
  while (rl[n].length) {
    if (rl[n].lcn >= 0 && vcn > rl[n].vcn && vcn < rl[n].vcn + rl[n].length) at = n;
    n++;
  }
  if (at < 0) {
    errno = EINVAL;
    die("mftstraddle: record not inside one run", "");
  }
  runlist *fresh = ntfs_cluster_alloc(vol, 0, 1, vol->nr_clusters / 2, DATA_ZONE);
  if (!fresh) die("allocate cluster", "");
  LCN dest = fresh[0].lcn;
  free(fresh);
  char *buf = malloc(vol->cluster_size);
  LCN src = rl[at].lcn + (vcn - rl[at].vcn);
  if (ntfs_pread(vol->dev, src * vol->cluster_size, vol->cluster_size, buf) != vol->cluster_size ||
      ntfs_pwrite(vol->dev, dest * vol->cluster_size, vol->cluster_size, buf) != vol->cluster_size)
    die("copy cluster", "");
  free(buf);
  /* [.. vcn) stays, [vcn] moves to dest, (vcn ..] stays */
  runlist *out = calloc(n + 3, sizeof(runlist));
  int o = 0;
  for (int i = 0; i <= n; i++) {
    if (i != at) {
      out[o++] = rl[i];
      continue;
    }
    out[o] = rl[i];
    out[o].length = vcn - rl[i].vcn;
    o++;
    out[o].vcn = vcn;
    out[o].lcn = dest;
    out[o].length = 1;
    o++;
    if (rl[i].vcn + rl[i].length > vcn + 1) {
      out[o].vcn = vcn + 1;
      out[o].lcn = src + 1;
      out[o].length = rl[i].vcn + rl[i].length - vcn - 1;
      o++;
    }
  }
  free(na->rl);
  na->rl = out;
  if (ntfs_attr_update_mapping_pairs(na, 0)) die("update mapping pairs of", "$MFT");
}

static void cmd_fragbitmap(void) {
  ntfs_attr *na = vol->lcnbmp_na;
  if (ntfs_attr_map_whole_runlist(na)) die("map runlist of", "$Bitmap");
  s64 n = na->allocated_size / vol->cluster_size;
  if (n < 2) {
    errno = EINVAL;
    die("fragbitmap needs a $Bitmap of several clusters", "");
  }
  /* One cluster each, alternating between two distant regions, so that no
   * two runs merge and every run needs a long offset. */
  runlist *out = calloc(n + 1, sizeof(runlist));
  if (!out) die("memory for", "$Bitmap runs");
  for (s64 i = 0; i < n; i++) {
    LCN hint = (i % 2 ? 3 : 1) * (vol->nr_clusters / 4) + i;
    runlist *fresh = ntfs_cluster_alloc(vol, i, 1, hint, DATA_ZONE);
    if (!fresh) die("allocate cluster for", "$Bitmap");
    out[i].vcn = i;
    out[i].lcn = fresh[0].lcn;
    out[i].length = 1;
    free(fresh);
  }
  out[n].vcn = n;
  out[n].lcn = LCN_ENOENT;
  out[n].length = 0;
  /* The allocations went into the bitmap through its old runs: copy it. */
  runlist *old = na->rl;
  char *buf = malloc(vol->cluster_size);
  if (!buf) die("memory for", "$Bitmap cluster");
  for (s64 i = 0; i < n; i++) {
    LCN src = ntfs_rl_vcn_to_lcn(old, i);
    if (src < 0 || ntfs_pread(vol->dev, src * vol->cluster_size, vol->cluster_size, buf) != vol->cluster_size ||
        ntfs_pwrite(vol->dev, out[i].lcn * vol->cluster_size, vol->cluster_size, buf) != vol->cluster_size)
      die("copy cluster of", "$Bitmap");
  }
  free(buf);
  na->rl = out;
  if (ntfs_attr_update_mapping_pairs(na, 0)) die("update mapping pairs of", "$Bitmap");
  /* Freed through the new runs. */
  if (ntfs_cluster_free_from_rl(vol, old)) die("free old clusters of", "$Bitmap");
  free(old);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: ntfs-fixture IMAGE < commands\n");
    return 2;
  }
  setlocale(LC_ALL, "C.UTF-8");
  ntfs_log_set_handler(ntfs_log_handler_stderr);
  vol = ntfs_mount(argv[1], NTFS_MNT_NONE);
  if (!vol) die("mount", argv[1]);
  NVolSetCompression(vol);
  char line[8192];
  while (fgets(line, sizeof line, stdin)) {
    char a[4096], b[4096], c[64], d[64], e[64];
    a[0] = b[0] = c[0] = d[0] = e[0] = 0;
    char cmd[64];
    int n = sscanf(line, "%63s %4095s %4095s %63s %63s %63s", cmd, a, b, c, d, e);
    if (n <= 0 || cmd[0] == '#') continue;
    if (!strcmp(cmd, "mkdir") && n >= 2) {
      ntfs_inode *ni = create(a, S_IFDIR);
      if (ntfs_inode_close(ni)) die("close", a);
    } else if (!strcmp(cmd, "file") && n >= 4) {
      cmd_file(a, atoll(b), (unsigned)atol(c));
    } else if (!strcmp(cmd, "write") && n >= 5) {
      cmd_write(a, atoll(b), atoll(c), (unsigned)atol(d));
    } else if (!strcmp(cmd, "truncate") && n >= 3) {
      cmd_truncate(a, atoll(b));
    } else if (!strcmp(cmd, "compressed") && n >= 4) {
      cmd_compressed(a, atoll(b), (unsigned)atol(c));
    } else if (!strcmp(cmd, "link") && n >= 3) {
      cmd_link(a, b);
    } else if (!strcmp(cmd, "dosname") && n >= 3) {
      cmd_dosname(a, b);
    } else if (!strcmp(cmd, "delete") && n >= 2) {
      cmd_delete(a);
    } else if (!strcmp(cmd, "reparse") && n >= 3) {
      cmd_reparse(a, strtoul(b, NULL, 16), n >= 4 ? atoi(c) : 8);
    } else if (!strcmp(cmd, "streams") && n >= 3) {
      cmd_streams(a, atoi(b));
    } else if (!strcmp(cmd, "many") && n >= 5) {
      cmd_many(a, b, atol(c), atoll(d));
    } else if (!strcmp(cmd, "mftstraddle") && n >= 2) {
      cmd_mftstraddle(atol(a));
    } else if (!strcmp(cmd, "fragbitmap")) {
      cmd_fragbitmap();
    } else if (!strcmp(cmd, "fragmft") && n >= 3) {
      cmd_fragmft(a, atoi(b));
    } else {
      errno = EINVAL;
      die("bad command", line);
    }
  }
  if (ntfs_umount(vol, FALSE)) {
    vol = NULL;
    die("unmount", argv[1]);
  }
  return 0;
}
