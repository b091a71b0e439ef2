-- wrk script of the "gzpage" case: every request accepts gzip. (wrk drops a header given
-- with -H unless a blank follows its colon, and the benchmark scripts pass their extra
-- arguments through word splitting, so the header is set here.)
wrk.headers["Accept-Encoding"] = "gzip"
