#!/bin/sh
printf 'plain words without headers'
